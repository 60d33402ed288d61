#pragma once
// The default audio output as the sound server (PulseAudio, or PipeWire's pulse
// server) reports it: sink index, description and sample rate.
//
// Latency: libmpv's pulse output asks the server for the whole stream latency
// (pa_stream_get_latency: its own buffer, the transport and the sink's latency,
// port offsets included) and already times the picture against it. The frames an
// Output carries are handed to the player as a further delay of the picture, so
// they hold only what libmpv does not count: nothing the server can tell us, so 0
// here. A reader of another output (or a test) supplies its own figure.
#include "library/Output.h"
#include "library/Services.h"

#include <chrono>
#include <memory>

class PulseOutput final : public OutputReader {
public:
    // One persistent connection for the whole process, on a threaded main loop.
    static PulseOutput &shared();

    // Reads the default sink now. Never blocks longer than about `bound` in all;
    // without a server (or on a timeout) it gives the default Output.
    Output current() override;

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
