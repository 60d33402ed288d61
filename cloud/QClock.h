#pragma once
// The transfer engine's time: uptime seconds from a monotonic clock, never the
// calendar (a clock change must not lengthen or shorten a wait). Tests run the
// engine's time faster than real time, so waits of minutes pass in seconds.
#include <chrono>

namespace QClock {

// Uptime in seconds.
double now();

// A span of engine seconds as a real duration to sleep or wait for.
std::chrono::nanoseconds real(double seconds);

// Engine seconds per real second (1 outside tests). Set once, before the engine
// runs; a later change restarts the scaled time from the current moment.
void setSpeed(double engineSecondsPerSecond);
double speed();

// Tests that drive time by hand: now() answers `at` and moves only through
// advance(); engine timers never fire, so the test runs each step itself.
void setManual(double at);
void advance(double seconds);
bool manual();

} // namespace QClock
