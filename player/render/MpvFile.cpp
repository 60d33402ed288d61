#include "player/render/MpvFile.h"

#include <atomic>

namespace {
std::atomic<int64_t> g_firstPictureWaitUs{8000000};
} // namespace

void setFirstPictureWaitUs(int64_t us) { g_firstPictureWaitUs = us; }

std::string localSource(const std::string &path)
{
    return !path.empty() && path[0] == '/' ? path : "./" + path;
}

bool awaitFirstPicture(mpv_handle *mpv, const std::string &source)
{
    const char *load[] = {"loadfile", source.c_str(), nullptr};
    if (mpv_command_async(mpv, 0, load) < 0)
        return false;
    const int64_t deadline = mpv_get_time_us(mpv) + g_firstPictureWaitUs.load();
    while (mpv_get_time_us(mpv) < deadline) {
        mpv_event *event = mpv_wait_event(mpv, 0.2);
        if (event->event_id == MPV_EVENT_END_FILE || event->event_id == MPV_EVENT_SHUTDOWN)
            return false;
        if (event->event_id == MPV_EVENT_PLAYBACK_RESTART)
            return true;
    }
    return false;
}
