#pragma once
// The volume and mute of the default output device, as one snapshot. The player
// keeps the latest in its `device` field and re-reads it after each change it
// makes. Reads and writes go through a small backend, so the choice between the
// device's volume controls is tested against a fake; the real backend is the
// sound server's (PulseOutput).
#include <cstdint>
#include <optional>

// Volume controls a device may offer, named by four-character codes.
namespace VolumeControl {
constexpr uint32_t code(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8
           | uint32_t(uint8_t(c[3]));
}
constexpr uint32_t main = code("vmvc");   // the device's main volume
constexpr uint32_t scalar = code("volm"); // a plain volume scalar of the device
constexpr uint32_t mute = code("mute");
} // namespace VolumeControl

// The device side. Every call may fail (none / false): the snapshot then counts
// the control as not available.
class VolumeBackend {
public:
    virtual ~VolumeBackend() = default;
    // The id of the current default output (Output.id), 0 when there is none.
    virtual uint32_t defaultDevice() = 0;
    virtual bool has(uint32_t device, uint32_t control) = 0;
    // A volume as a fraction (1 = normal; may be above 1), or the mute flag.
    virtual std::optional<float> readFloat(uint32_t device, uint32_t control) = 0;
    virtual std::optional<uint32_t> readValue(uint32_t device, uint32_t control) = 0;
    virtual std::optional<bool> settable(uint32_t device, uint32_t control) = 0;
    virtual bool writeFloat(uint32_t device, uint32_t control, float value) = 0;
    virtual bool writeValue(uint32_t device, uint32_t control, uint32_t value) = 0;
};

struct DeviceVolume {
    uint32_t id = 0;                // the output read; 0 when none
    std::optional<uint32_t> gain;   // the volume control in use; none when no volume could be read
    std::optional<double> level;    // 0–100; set exactly when `gain` is
    bool writable = false;          // the control named by `gain` can be set
    bool muted = false;
    bool canMute = false;

    // The snapshot of the current default output.
    static DeviceVolume read(VolumeBackend &backend);

    // Sets the level (0–100 scale, limited there) on the device read, unless the
    // default output changed since; a level above 0 unmutes a muted device.
    // With `raiseOnly`, a device already at or above `level` (a sink the server
    // lets go past 100 %) keeps its level: an increase never lowers the volume,
    // and it still unmutes.
    void setLevel(double level, VolumeBackend &backend, bool raiseOnly = false) const;
    void toggleMute(VolumeBackend &backend) const;

    friend bool operator==(const DeviceVolume &, const DeviceVolume &) = default;
};
