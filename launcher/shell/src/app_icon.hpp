#pragma once

typedef struct _GdkPixbuf GdkPixbuf;

namespace lumi::shell {

// The application icon from the build; a new reference, or nullptr when the build carries none.
GdkPixbuf* LoadAppIcon();

}  // namespace lumi::shell
