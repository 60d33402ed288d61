#pragma once
// The C bridge to libmpv's render API and its thumbnail extraction. Plain C
// signatures: the render functions are called with the caller's OpenGL context
// current; tarv_thumbnail blocks and reports nothing (look for the output file).
#include <mpv/client.h>
#include <mpv/render.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The OpenGL render context of `handle`, or null. GL entry points are resolved
// through the current context while this runs.
mpv_render_context *tarv_renderer(mpv_handle *handle);

// Renders the current frame into the draw framebuffer bound now (a widget's
// framebuffer object, or 0 in a plain window), `width` × `height` pixels. Never
// waits for the frame's display time.
void tarv_draw(mpv_render_context *context, int32_t width, int32_t height);

// Writes the frame at one tenth of the video at `input`, 480 pixels wide, to the
// image file `output` (format from its extension). Writes nothing when there is
// no frame within about 8 s; never leaves a partial file at `output`.
void tarv_thumbnail(const char *input, const char *output);

#ifdef __cplusplus
}
#endif
