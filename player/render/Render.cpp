/*
 * Bridges libmpv's OpenGL rendering to whatever GL context the caller has made current.
 * tarv_renderer creates the render context, with proc finding the GL functions; tarv_draw then
 * renders into the framebuffer bound at that moment. Both lookups prefer Qt's current context and
 * fall back to symbols loaded in the process.
 */
#include "player/render/Render.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <mpv/render_gl.h>

#include <dlfcn.h>

namespace {

// libmpv's symbol lookup, called only inside mpv_render_context_create on the
// calling thread, whose context is current.
void *proc(void *, const char *name)
{
    if (QOpenGLContext *context = QOpenGLContext::currentContext())
        if (QFunctionPointer f = context->getProcAddress(name))
            return reinterpret_cast<void *>(f);
    return dlsym(RTLD_DEFAULT, name);
}

// Asked anew on each draw, since the binding can change between frames. With neither a Qt context
// nor a loaded glGetIntegerv it stays 0, the default framebuffer.
int boundDrawFramebuffer()
{
    constexpr unsigned drawFramebufferBinding = 0x8CA6; // GL_DRAW_FRAMEBUFFER_BINDING
    int fbo = 0;
    if (QOpenGLContext *context = QOpenGLContext::currentContext()) {
        context->functions()->glGetIntegerv(drawFramebufferBinding, &fbo);
        return fbo;
    }
    using GetIntegerv = void (*)(unsigned, int *);
    if (auto get = reinterpret_cast<GetIntegerv>(dlsym(RTLD_DEFAULT, "glGetIntegerv")))
        get(drawFramebufferBinding, &fbo);
    return fbo;
}

} // namespace

extern "C" mpv_render_context *tarv_renderer(mpv_handle *handle)
{
    mpv_opengl_init_params init{&proc, nullptr};
    char api[] = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, api},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context *context = nullptr;
    if (mpv_render_context_create(&context, handle, params) < 0)
        return nullptr;
    return context;
}

extern "C" void tarv_draw(mpv_render_context *context, int32_t width, int32_t height)
{
    mpv_opengl_fbo fbo{boundDrawFramebuffer(), width, height, 0};
    // OpenGL's default framebuffer has its origin at the bottom left, so the picture is flipped to
    // stand upright.
    int flip = 1;
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
        {MPV_RENDER_PARAM_FLIP_Y, &flip},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context_render(context, params);
}
