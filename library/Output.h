#pragma once
// The current audio output as the library keeps it (its published `output`): a
// plain record. Reading the real device is the player's business (libpulse); the
// library receives it through a function it is given.
#include <QString>
#include <cmath>
#include <cstdint>

struct Output {
    // The device read: the sound server's sink index + 1, so that 0 means "no device"
    // (index 0 is a real sink).
    uint32_t id = 0;
    QString name = QStringLiteral("暂无输出设备");
    uint32_t frames = 0;
    double rate = 0;

    double seconds() const { return rate > 0 ? frames / rate : 0; }
    QString label() const
    {
        const long long ms = rate > 0 ? std::llround(frames / rate * 1000.0) : 0;
        return name + QStringLiteral("  ·  立体声  ·  流延迟 ") + QString::number(ms) + QStringLiteral(" ms");
    }

    friend bool operator==(const Output &, const Output &) = default;
};
