#include "player/PulseOutput.h"

#include <pulse/pulseaudio.h>

#include <QString>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

// The default sink as the server last described it.
struct Sink {
    uint32_t index = PA_INVALID_INDEX;
    QString name;
    uint32_t rate = 0;
    pa_cvolume volume{};
    bool mute = false;
};

// One write: the callback (on the loop's thread) records the answer; the caller
// waits a bounded time and cancels on a timeout, after which the callback can no
// longer run.
struct Request {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool success = false;
};

void onSuccess(pa_context *, int success, void *data)
{
    auto *request = static_cast<Request *>(data);
    std::lock_guard guard(request->lock);
    request->finished = true;
    request->success = success != 0;
    request->done.notify_all();
}

} // namespace

struct PulseOutput::State {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    std::mutex calls; // one caller at a time on our side

    // Written on the loop's thread (with the loop locked), read anywhere. Never take
    // the loop's lock while holding this one.
    std::mutex lock;
    std::condition_variable changed;
    pa_context_state_t contextState = PA_CONTEXT_UNCONNECTED;
    bool answered = false; // the server described its default sink since the connection began
    std::optional<Sink> sink;

    // Main thread side (under `calls`).
    bool firstWaitDone = false;
    std::chrono::steady_clock::time_point retryAfter{};

    // One sink query on its way: the list callback stashes the sink until the end.
    struct SinkQuery {
        State *state;
        std::optional<Sink> found;
    };

    void publish(std::optional<Sink> value)
    {
        std::lock_guard guard(lock);
        sink = std::move(value);
        answered = true;
        changed.notify_all();
    }

    static void onSink(pa_context *, const pa_sink_info *info, int eol, void *data)
    {
        auto *query = static_cast<SinkQuery *>(data);
        if (eol == 0 && info) {
            Sink s;
            s.index = info->index;
            s.name = QString::fromUtf8(info->description ? info->description : info->name);
            s.rate = info->sample_spec.rate;
            s.volume = info->volume;
            s.mute = info->mute != 0;
            query->found = s;
            return; // the end-of-list call follows
        }
        query->state->publish(std::move(query->found));
        delete query;
    }

    static void onServer(pa_context *context, const pa_server_info *info, void *data)
    {
        auto *self = static_cast<State *>(data);
        if (!info || !info->default_sink_name || !*info->default_sink_name) {
            self->publish(std::nullopt);
            return;
        }
        auto *query = new SinkQuery{self, std::nullopt};
        pa_operation *op = pa_context_get_sink_info_by_name(context, info->default_sink_name, &State::onSink, query);
        if (!op) {
            delete query;
            self->publish(std::nullopt);
            return;
        }
        pa_operation_unref(op);
    }

    // On the loop's thread: asks for the default sink again.
    static void refresh(pa_context *context, State *self)
    {
        if (pa_operation *op = pa_context_get_server_info(context, &State::onServer, self))
            pa_operation_unref(op);
    }

    static void onEvent(pa_context *context, pa_subscription_event_type_t type, uint32_t, void *data)
    {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER)
            refresh(context, static_cast<State *>(data));
    }

    static void onState(pa_context *context, void *data)
    {
        auto *self = static_cast<State *>(data);
        const pa_context_state_t s = pa_context_get_state(context);
        if (s == PA_CONTEXT_READY) {
            pa_context_set_subscribe_callback(context, &State::onEvent, self);
            const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation *op = pa_context_subscribe(context, mask, nullptr, nullptr))
                pa_operation_unref(op);
            refresh(context, self);
        }
        std::lock_guard guard(self->lock);
        self->contextState = s;
        if (!PA_CONTEXT_IS_GOOD(s)) {
            // The server went away (or never came): nothing is known of it now.
            self->sink.reset();
            self->answered = true;
        }
        self->changed.notify_all();
    }

    void dropContext()
    {
        if (!context)
            return;
        pa_threaded_mainloop_lock(loop);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        pa_threaded_mainloop_unlock(loop);
        std::lock_guard guard(lock);
        contextState = PA_CONTEXT_UNCONNECTED;
        sink.reset();
    }

    // Starts a connection when there is none that is good; never waits. A failed
    // server is tried again at most once a second.
    void connect()
    {
        if (!loop) {
            loop = pa_threaded_mainloop_new();
            if (!loop || pa_threaded_mainloop_start(loop) < 0) {
                if (loop)
                    pa_threaded_mainloop_free(loop);
                loop = nullptr;
                return;
            }
        }
        if (context) {
            std::lock_guard guard(lock);
            if (PA_CONTEXT_IS_GOOD(contextState))
                return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < retryAfter)
            return;
        retryAfter = now + std::chrono::seconds(1);
        dropContext();
        {
            std::lock_guard guard(lock);
            answered = false;
            contextState = PA_CONTEXT_CONNECTING;
        }
        pa_threaded_mainloop_lock(loop);
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tarv");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Tarv", props);
        pa_proplist_free(props);
        bool started = false;
        if (context) {
            pa_context_set_state_callback(context, &State::onState, this);
            started = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        }
        pa_threaded_mainloop_unlock(loop);
        if (!started) {
            std::lock_guard guard(lock);
            contextState = PA_CONTEXT_FAILED;
            answered = true;
        }
    }

    // The cached default sink. Only the first call of the process waits (at most
    // `bound`) for the server's first answer.
    std::optional<Sink> current(std::chrono::milliseconds bound)
    {
        connect();
        std::unique_lock guard(lock);
        if (!firstWaitDone) {
            firstWaitDone = true;
            changed.wait_for(guard, bound, [this] { return answered || !PA_CONTEXT_IS_GOOD(contextState); });
        }
        return sink;
    }

    // Runs one write and waits for the server's answer at most `bound`.
    template <typename Start>
    bool run(std::chrono::milliseconds bound, Start start)
    {
        if (!loop || !context)
            return false;
        Request request;
        pa_threaded_mainloop_lock(loop);
        pa_operation *op = pa_context_get_state(context) == PA_CONTEXT_READY ? start(context, &request) : nullptr;
        pa_threaded_mainloop_unlock(loop);
        if (!op)
            return false;
        std::unique_lock guard(request.lock);
        const bool finished = request.done.wait_for(guard, bound, [&] { return request.finished; });
        guard.unlock();
        pa_threaded_mainloop_lock(loop);
        if (!finished)
            pa_operation_cancel(op); // under the loop's lock: no callback after this
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop);
        return finished && request.success;
    }
};

PulseOutput &PulseOutput::shared()
{
    static PulseOutput *output = new PulseOutput; // its loop thread lives until exit
    return *output;
}

PulseOutput::PulseOutput() : state_(std::make_unique<State>()) {}

PulseOutput::~PulseOutput()
{
    state_->dropContext();
    if (state_->loop) {
        pa_threaded_mainloop_stop(state_->loop);
        pa_threaded_mainloop_free(state_->loop);
    }
}

namespace {

uint32_t idOf(const std::optional<Sink> &sink)
{
    return sink && sink->index != PA_INVALID_INDEX ? sink->index + 1 : 0;
}

} // namespace

Output PulseOutput::current()
{
    std::lock_guard calls(state_->calls);
    const std::optional<Sink> sink = state_->current(bound_);
    Output out;
    if (idOf(sink) == 0)
        return out;
    out.id = idOf(sink);
    if (!sink->name.isEmpty())
        out.name = sink->name;
    out.rate = sink->rate;
    out.frames = 0; // libmpv already counts everything the server reports (see the header)
    return out;
}

uint32_t PulseOutput::defaultDevice()
{
    std::lock_guard calls(state_->calls);
    return idOf(state_->current(bound_));
}

bool PulseOutput::has(uint32_t device, uint32_t control)
{
    if (control != VolumeControl::main && control != VolumeControl::mute)
        return false;
    std::lock_guard calls(state_->calls);
    const std::optional<Sink> sink = state_->current(bound_);
    return device != 0 && idOf(sink) == device && (control == VolumeControl::mute || pa_cvolume_valid(&sink->volume));
}

std::optional<float> PulseOutput::readFloat(uint32_t device, uint32_t control)
{
    if (control != VolumeControl::main)
        return std::nullopt;
    std::lock_guard calls(state_->calls);
    const std::optional<Sink> sink = state_->current(bound_);
    if (device == 0 || idOf(sink) != device || !pa_cvolume_valid(&sink->volume))
        return std::nullopt;
    return float(double(pa_cvolume_max(&sink->volume)) / double(PA_VOLUME_NORM));
}

std::optional<uint32_t> PulseOutput::readValue(uint32_t device, uint32_t control)
{
    if (control != VolumeControl::mute)
        return std::nullopt;
    std::lock_guard calls(state_->calls);
    const std::optional<Sink> sink = state_->current(bound_);
    if (device == 0 || idOf(sink) != device)
        return std::nullopt;
    return sink->mute ? 1u : 0u;
}

std::optional<bool> PulseOutput::settable(uint32_t device, uint32_t control)
{
    // Every sink's volume and mute can be set (in software when the device has no
    // control of its own).
    if (!has(device, control))
        return std::nullopt;
    return true;
}

bool PulseOutput::writeFloat(uint32_t device, uint32_t control, float value)
{
    if (control != VolumeControl::main || !std::isfinite(value) || value < 0)
        return false;
    std::lock_guard calls(state_->calls);
    const std::optional<Sink> sink = state_->current(bound_);
    if (device == 0 || idOf(sink) != device || !pa_cvolume_valid(&sink->volume))
        return false;
    const auto target = pa_volume_t(std::min<double>(std::lround(double(value) * PA_VOLUME_NORM), PA_VOLUME_MAX));
    pa_cvolume volume = sink->volume;
    if (pa_cvolume_max(&volume) == PA_VOLUME_MUTED)
        pa_cvolume_set(&volume, volume.channels, target); // no balance left to keep
    else
        pa_cvolume_scale(&volume, target);
    const uint32_t index = sink->index;
    if (!state_->run(bound_, [&](pa_context *c, Request *r) {
            return pa_context_set_sink_volume_by_index(c, index, &volume, &onSuccess, r);
        }))
        return false;
    // The server's change event re-reads the sink soon; until then the cache says
    // what was written, so a read right after a write sees it.
    std::lock_guard guard(state_->lock);
    if (state_->sink && state_->sink->index == index)
        state_->sink->volume = volume;
    return true;
}

bool PulseOutput::writeValue(uint32_t device, uint32_t control, uint32_t value)
{
    if (control != VolumeControl::mute)
        return false;
    std::lock_guard calls(state_->calls);
    const std::optional<Sink> sink = state_->current(bound_);
    if (device == 0 || idOf(sink) != device)
        return false;
    const uint32_t index = sink->index;
    const int mute = value != 0;
    if (!state_->run(bound_, [&](pa_context *c, Request *r) {
            return pa_context_set_sink_mute_by_index(c, index, mute, &onSuccess, r);
        }))
        return false;
    std::lock_guard guard(state_->lock);
    if (state_->sink && state_->sink->index == index)
        state_->sink->mute = mute != 0;
    return true;
}
