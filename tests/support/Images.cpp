/*
 * Builds an RGB picture in memory, encodes it, and gets the finished file back through a write
 * callback that fills a QByteArray, so nothing touches the disk.
 */
#include "support/Images.h"

#include <libheif/heif.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

heif_error collect(heif_context *, const void *data, size_t size, void *userdata)
{
    // `userdata` is the `out` array that heicFixture hands to heif_context_write.
    static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data), qsizetype(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

} // namespace

QByteArray heicFixture(int width, int height, int fill)
{
#if defined(__SANITIZE_ADDRESS__)
    // x265 keeps an allocation for the life of the process; it is not ours to free.
    __lsan_disable();
    // The destructor turns leak tracking back on however the function is left, pairing the disable
    // above.
    struct Enable {
        ~Enable() { __lsan_enable(); }
    } enable;
#endif
    heif_context *ctx = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    QByteArray out;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        heif_image *image = nullptr;
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
        heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
        int stride = 0;
        uint8_t *p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        // Rows start `stride` bytes apart, which padding can make more than width * 3. x counts
        // bytes, not pixels, and the gradient wraps at 256: x = 200, y = 100 stores 44.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width * 3; ++x)
                p[y * stride + x] = uint8_t(fill >= 0 ? fill : x + y);
        heif_image_handle *handle = nullptr;
        // If encoding fails, nothing is written and `out` stays empty.
        if (heif_context_encode_image(ctx, image, encoder, nullptr, &handle).code == heif_error_Ok) {
            heif_writer writer{1, collect};
            heif_context_write(ctx, &writer, &out);
            heif_image_handle_release(handle);
        }
        heif_image_release(image);
        heif_encoder_release(encoder);
    }
    heif_context_free(ctx);
    return out;
}
