#pragma once
// A player factory whose players begin on the next turn of the event loop, as
// the video view begins them once it is on screen.
#include "library/Services.h"

#include <QTimer>

#include <functional>
#include <memory>

inline PlayerFactory beganOnNextTurn(PlayerFactory real, std::function<void()> made = {})
{
    return [real = std::move(real), made = std::move(made)](const Film &film, double delay, double resume,
                                                            std::shared_ptr<const DownloadRequest> initial) {
        std::shared_ptr<PlaybackControl> p = real(film, delay, resume, std::move(initial));
        if (p) {
            if (made)
                made();
            std::weak_ptr<PlaybackControl> weak = p;
            QTimer::singleShot(0, [weak] {
                if (const auto player = weak.lock())
                    player->begin();
            });
        }
        return p;
    };
}
