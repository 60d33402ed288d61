#include "player/DeviceVolume.h"

#include <algorithm>
#include <cmath>

namespace {

// A finite reading of a volume control, as a level limited to 0–100.
std::optional<double> levelOf(VolumeBackend &backend, uint32_t device, uint32_t control)
{
    if (!backend.has(device, control))
        return std::nullopt;
    const std::optional<float> value = backend.readFloat(device, control);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return std::clamp(double(*value) * 100.0, 0.0, 100.0);
}

} // namespace

DeviceVolume DeviceVolume::read(VolumeBackend &backend)
{
    DeviceVolume v;
    v.id = backend.defaultDevice();
    if (v.id == 0)
        return v;

    bool chosen = false;
    if (const auto level = levelOf(backend, v.id, VolumeControl::main)) {
        v.level = level;
        v.gain = VolumeControl::main;
        if (backend.settable(v.id, VolumeControl::main).value_or(false)) {
            v.writable = true;
            chosen = true;
        }
    }
    if (!chosen) {
        // The plain scalar, when the main volume is missing, unreadable or fixed.
        if (const auto level = levelOf(backend, v.id, VolumeControl::scalar)) {
            v.level = level;
            v.gain = VolumeControl::scalar;
            v.writable = backend.settable(v.id, VolumeControl::scalar).value_or(false);
        }
    }

    if (backend.has(v.id, VolumeControl::mute)) {
        if (const auto muted = backend.readValue(v.id, VolumeControl::mute)) {
            v.muted = *muted != 0;
            v.canMute = backend.settable(v.id, VolumeControl::mute).value_or(false);
        }
    }
    return v;
}

void DeviceVolume::setLevel(double level, VolumeBackend &backend, bool raiseOnly) const
{
    if (!writable || !gain || !std::isfinite(level))
        return;
    if (id == 0 || backend.defaultDevice() != id)
        return;
    const auto value = float(std::clamp(level / 100.0, 0.0, 1.0));
    // A device already at or above an increase (a sink the server lets go past
    // 100 %) keeps its level, but the raise still unmutes it.
    bool keep = false;
    if (raiseOnly) {
        const std::optional<float> now = backend.readFloat(id, *gain);
        keep = now && std::isfinite(*now) && *now >= value;
    }
    if (!keep && !backend.writeFloat(id, *gain, value))
        return;
    if (value > 0 && muted && canMute && backend.defaultDevice() == id)
        backend.writeValue(id, VolumeControl::mute, 0);
}

void DeviceVolume::toggleMute(VolumeBackend &backend) const
{
    if (!canMute)
        return;
    if (id == 0 || backend.defaultDevice() != id)
        return;
    backend.writeValue(id, VolumeControl::mute, muted ? 0 : 1);
}
