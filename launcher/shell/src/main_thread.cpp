/*
 * Moves the work to the heap and gives it to a GLib source that runs it once, after which the
 * destroy callback frees it.
 */
#include "main_thread.hpp"

#include <glib.h>

namespace lumi::shell {

void RunOnMainThread(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(data);
            // An exception must not unwind through GLib's C frames, so it ends here and the rest
            // of that task is dropped.
            try {
                (*fn)();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace lumi::shell
