#include "player/PulseOutput.h"

#include <pulse/pulseaudio.h>

#include <QString>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// One request to the server: the callback (on the main loop's thread) fills it
// and signals; the caller waits a bounded time and cancels on a timeout, after
// which the callback can no longer run.
struct Request {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool found = false;
    QString text;     // default sink name / sink description
    uint32_t index = 0;
    uint32_t rate = 0;

    void finish()
    {
        std::lock_guard guard(lock);
        finished = true;
        done.notify_all();
    }
};

void onServerInfo(pa_context *, const pa_server_info *info, void *data)
{
    auto *request = static_cast<Request *>(data);
    if (info && info->default_sink_name) {
        request->found = true;
        request->text = QString::fromUtf8(info->default_sink_name);
    }
    request->finish();
}

void onSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *data)
{
    auto *request = static_cast<Request *>(data);
    if (eol == 0 && info) {
        request->found = true;
        request->index = info->index;
        request->text = QString::fromUtf8(info->description ? info->description : info->name);
        request->rate = info->sample_spec.rate;
        return; // the end-of-list call follows
    }
    request->finish();
}

} // namespace

struct PulseOutput::State {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    std::mutex lock; // one reader at a time
    std::condition_variable changed;
    std::mutex stateLock;
    std::chrono::steady_clock::time_point retryAfter{};

    std::atomic<int> contextState{PA_CONTEXT_UNCONNECTED};

    // On the loop's thread, with the loop locked: never take the loop's lock while
    // holding stateLock elsewhere, or the two threads wait for each other.
    static void onState(pa_context *context, void *data)
    {
        auto *self = static_cast<State *>(data);
        self->contextState = int(pa_context_get_state(context));
        std::lock_guard guard(self->stateLock);
        self->changed.notify_all();
    }

    void dropContext()
    {
        if (!context)
            return;
        pa_threaded_mainloop_lock(loop);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        pa_threaded_mainloop_unlock(loop);
    }

    // A ready context, connecting when there is none; false when the server does
    // not answer within the bound (then no new attempt for a second).
    bool ready(std::chrono::milliseconds bound)
    {
        if (!loop) {
            loop = pa_threaded_mainloop_new();
            if (!loop || pa_threaded_mainloop_start(loop) < 0) {
                if (loop)
                    pa_threaded_mainloop_free(loop);
                loop = nullptr;
                return false;
            }
        }
        if (context) {
            const auto s = pa_context_state_t(contextState.load());
            if (s == PA_CONTEXT_READY)
                return true;
            if (PA_CONTEXT_IS_GOOD(s))
                return waitReady(bound);
            dropContext(); // failed or terminated: the server went away
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < retryAfter)
            return false;
        pa_threaded_mainloop_lock(loop);
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tarv");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Tarv", props);
        pa_proplist_free(props);
        bool started = false;
        contextState = PA_CONTEXT_UNCONNECTED;
        if (context) {
            pa_context_set_state_callback(context, &State::onState, this);
            started = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        }
        pa_threaded_mainloop_unlock(loop);
        if (started && waitReady(bound))
            return true;
        dropContext();
        retryAfter = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return false;
    }

    bool waitReady(std::chrono::milliseconds bound)
    {
        const auto settled = [this] {
            const auto st = pa_context_state_t(contextState.load());
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        };
        std::unique_lock guard(stateLock);
        changed.wait_for(guard, bound, settled);
        return pa_context_state_t(contextState.load()) == PA_CONTEXT_READY;
    }

    // Runs one operation and waits for its callback at most `bound`.
    template <typename Start>
    bool run(Request &request, std::chrono::milliseconds bound, Start start)
    {
        pa_threaded_mainloop_lock(loop);
        pa_operation *op = start(context, &request);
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
        return finished;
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

Output PulseOutput::current()
{
    std::lock_guard guard(state_->lock);
    Output out;
    if (!state_->ready(bound_))
        return out;

    Request server;
    if (!state_->run(server, bound_, [](pa_context *c, Request *r) {
            return pa_context_get_server_info(c, &onServerInfo, r);
        }) || !server.found || server.text.isEmpty())
        return out;

    Request sink;
    const QByteArray name = server.text.toUtf8();
    if (!state_->run(sink, bound_, [&name](pa_context *c, Request *r) {
            return pa_context_get_sink_info_by_name(c, name.constData(), &onSinkInfo, r);
        }) || !sink.found)
        return out;

    out.id = sink.index; // index 0 is a real sink
    if (!sink.text.isEmpty())
        out.name = sink.text;
    out.rate = sink.rate;
    out.frames = 0; // libmpv already counts everything the server reports (see the header)
    return out;
}
