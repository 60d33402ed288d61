#pragma once
#include <QByteArray>

// A small HEIC made with libheif's HEVC encoder: every channel of every pixel
// `fill`, or a gradient when `fill` is negative. Empty when the system has no
// such encoder.
QByteArray heicFixture(int width, int height, int fill = -1);
