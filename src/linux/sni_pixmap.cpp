/*
 * Decodes PNG bytes with a GdkPixbuf loader and repacks the pixels into the four-byte A, R, G, B
 * order a StatusNotifierItem host reads. Only pixbufs with 8 bits per sample are converted, and a
 * failed decode yields nothing.
 */
#include "linux/sni_pixmap.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zolvik::platform {

std::optional<SniPixmap> sni_pixmap_from_png(const std::vector<std::uint8_t>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    GdkPixbuf* pixbuf = nullptr;
    // The loader has a pixbuf only once it has been closed successfully. When the write fails, the
    // loader is still closed so that it ends its decode.
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr))
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<SniPixmap> out;
    if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
        SniPixmap pixmap{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
        pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * static_cast<std::size_t>(pixmap.height) * 4);
        for (int y = 0; y < pixmap.height; ++y) {
            // Rows are reached through the rowstride, not width times channels, because a pixbuf
            // may pad each row.
            const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < pixmap.width; ++x) {
                const guint8* p = row + x * channels;
                // Moves alpha to the front. A three-channel pixel gets 255, so RGB 10,20,30
                // becomes 255,10,20,30.
                pixmap.argb.insert(pixmap.argb.end(), {alpha ? p[3] : guint8(255), p[0], p[1], p[2]});
            }
        }
        out = std::move(pixmap);
    }
    // The pixbuf belongs to the loader, so the loader is released only after the pixels have been
    // copied out.
    g_object_unref(loader);
    return out;
}

}  // namespace zolvik::platform
