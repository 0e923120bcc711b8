/*
 * Decodes the embedded PNG bytes in memory into a pixbuf for the window and the classic tray icon,
 * and answers any decoding failure with nullptr.
 */
#include "app_icon.hpp"

#include "embedded.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace lumi::shell {

GdkPixbuf* LoadAppIcon() {
    const auto png = embedded::Icon();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    // Closing can fail as well as writing: it ends the decoding and reports data that stopped too
    // early.
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns, so a reference is taken before the loader goes.
        if (pixbuf != nullptr) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace lumi::shell
