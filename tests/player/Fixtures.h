#pragma once
// Test media made with ffmpeg at test time, in the test's scratch folder, and the
// small helpers the player tests share: pumping the event loop while waiting, a
// player with the sound and picture outputs of the test machine.
#include "player/Playback.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <functional>
#include <memory>

namespace fixtures {

// Runs ffmpeg with these arguments (no shell); fails the test when it fails.
QString ffmpeg(const QString &output, const QStringList &args);

// 2 s, 24 fps, 160×90 H.264 with a 440 Hz AAC track (moov at the front).
QString mp4(const QString &name = QStringLiteral("clip.mp4"), double seconds = 2, const QString &size = QStringLiteral("160x90"));
// 30 s Matroska (long enough that a starved machine never sees it end mid-test):
// one video, two audio ("eng" "English Commentary", "jpn" untitled) and two
// SubRip tracks ("eng" "English SDH", "chi" "简体中文").
QString mkv();
// 2 s of sound only.
QString audioOnly();
// An MP4 whose index sits at the end, cut in half: libmpv cannot open it.
QString truncated();
// 20 s at 24 fps, 320×32: frame n shows n in binary, bit i as block i (32 px
// wide, white for 1), with a sound track so latency compensation applies.
QString frameCoded(int fps = 24, double seconds = 20);
// The frame number a frame of frameCoded() shows; -1 when it shows none.
int decodeFrame(const QImage &image);

// waitUntil() with the longer bound a libmpv start under the sanitizers needs: a
// starved machine (a parallel suite beside busy loops) opens a film and renders
// its first frames in software many times slower than an idle one, 15 s and
// more, and a wait only lasts this long when it fails.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 120000) { return waitUntil(done, timeoutMs); }
// fixtures::joined() with the same allowance: destroying a core takes a
// starved machine seconds, and a hung one is still caught.
inline bool joined(std::chrono::milliseconds bound = std::chrono::seconds(60)) { return Playback::joinTeardowns(bound); }
// Pumps the event loop for this long.
inline void pump(int ms) { settle(ms); }

// A local film for a file path.
Film film(const QString &path);

// A player with ao=null (and vo=null unless `picture`), paused, nothing loaded.
std::unique_ptr<Playback> player(const Film &film, double delay = 0, double resume = 0, bool picture = false);

// The frame the player shows now (screenshot-raw "video"), null when none.
QImage grab(Playback &player);

} // namespace fixtures
