#pragma once
// The default audio output as the sound server (PulseAudio, or PipeWire's pulse
// server) reports it: the sink, its description and sample rate, its volume and
// mute.
//
// One connection for the process, on a threaded main loop, subscribed to the
// server's sink and server events: every change re-reads the default sink on the
// loop's thread into a cache, so reading the output or its volume never waits for
// the server (only the very first read waits, a bounded time, for the connection).
// Writes of the volume and mute wait a bounded time for the server's answer.
//
// Latency: libmpv's pulse output asks the server for the whole stream latency
// (pa_stream_get_latency: its own buffer, the transport and the sink's latency,
// port offsets included) and already times the picture against it. The frames an
// Output carries are handed to the player as a further delay of the picture, so
// they hold only what libmpv does not count: nothing the server can tell us, so 0
// here. A reader of another output (or a test) supplies its own figure.
#include "library/Output.h"
#include "library/Services.h"
#include "player/DeviceVolume.h"

#include <chrono>
#include <memory>

class PulseOutput final : public OutputReader, public VolumeBackend {
public:
    // The process-wide connection.
    static PulseOutput &shared();

    // The default sink as last reported; the default Output without a server. Its
    // id is the sink index + 1.
    Output current() override;

    // The sink's volume: "vmvc" is the highest of its channel volumes (1 = 100 %),
    // writes scale all channels so the balance is kept; "mute" is the sink's mute.
    // There is no "volm": the server has one volume per sink.
    uint32_t defaultDevice() override;
    bool has(uint32_t device, uint32_t control) override;
    std::optional<float> readFloat(uint32_t device, uint32_t control) override;
    std::optional<uint32_t> readValue(uint32_t device, uint32_t control) override;
    std::optional<bool> settable(uint32_t device, uint32_t control) override;
    bool writeFloat(uint32_t device, uint32_t control, float value) override;
    bool writeValue(uint32_t device, uint32_t control, uint32_t value) override;

    // Each wait for the server is bounded by this.
    void setBound(std::chrono::milliseconds bound) { bound_ = bound; }

    PulseOutput();
    ~PulseOutput() override;
    PulseOutput(const PulseOutput &) = delete;
    PulseOutput &operator=(const PulseOutput &) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::chrono::milliseconds bound_{400};
};
