/*
 * Shows a tray entry with a menu to open or quit the Launcher, by one of two routes. The
 * constructor builds the menu, asks the session bus once whether an indicator host runs, and gives
 * the menu to an indicator or to a classic status icon. A host that appears later is not noticed.
 * The signal handlers hold raw pointers to the object's two callbacks, so the Tray must stay at
 * its address while the menu can be used.
 */
#include "tray.hpp"

#include "app_icon.hpp"
#include "embedded.hpp"
#include "lumi/platform/file_io.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <stdexcept>

namespace lumi::shell {

namespace {

constexpr const char* kTooltip = "TIRVAL — 백그라운드 실행 중";

// Adapts GTK's C signal to a std::function; `fn` points to a member of the Tray, not to a copy.
void Call(GtkMenuItem*, gpointer fn) {
    (*static_cast<std::function<void()>*>(fn))();
}

// Whether a StatusNotifier host is there to show an indicator; without one the classic tray icon is used.
bool IndicatorHostRuns() {
    // Without a session bus there can be no host, so the classic icon is chosen.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // The call blocks startup for at most 2000 ms; no reply in that time counts as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    // Has to be a gboolean: the "(b)" format writes an int-sized value, which would not fit a C++
    // bool.
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned == TRUE;
}

void BuildIndicator(const std::filesystem::path& iconDir, GtkWidget* menu, GtkWidget* showItem) {
    // Indicator hosts load icons by name from a folder, so the embedded icon is written there first.
    platform::CreatePrivateDirectories(iconDir);
    // The file name without its extension is the icon name passed below, so the two must change
    // together. The atomic write keeps a host from loading a half-written image.
    platform::WriteFileAtomic(iconDir / "tirval-launcher.png", embedded::Icon(),
                              std::filesystem::perms(0644));
    AppIndicator* indicator =
        app_indicator_new_with_path("com.vantorell.lumivernlauncher.main", "tirval-launcher",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
    if (indicator == nullptr) throw std::runtime_error("the tray icon cannot be created");
    app_indicator_set_title(indicator, kTooltip);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Indicators have no double-click; the secondary activation (middle click) opens the window instead.
    app_indicator_set_secondary_activate_target(indicator, showItem);
    // A new indicator starts passive, that is hidden, so it appears only now that its menu is
    // attached.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// GtkStatusIcon is deprecated in GTK 3; the markers silence the warnings for this function alone.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void BuildStatusIcon(GtkWidget* menu, std::function<void()>* onShow) {
    GdkPixbuf* pixbuf = LoadAppIcon();
    if (pixbuf == nullptr) throw std::runtime_error("the application icon is missing from the build");
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (icon == nullptr) throw std::runtime_error("the tray icon cannot be created");
    gtk_status_icon_set_title(icon, "TIRVAL");
    gtk_status_icon_set_tooltip_text(icon, kTooltip);
    // The menu opens on the secondary button only; a double-click with the first opens the window.
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer m) {
                         // With a null event GTK takes the current one to find the pointer.
                         gtk_menu_popup_at_pointer(GTK_MENU(m), nullptr);
                     }),
                     menu);
    g_signal_connect(icon, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* e, gpointer fn) {
                         // A double-click arrives as ordinary presses plus one GDK_2BUTTON_PRESS,
                         // so testing for that type opens the window once. Returning FALSE lets
                         // the icon go on handling the press, which the popup menu needs.
                         if (e->type == GDK_2BUTTON_PRESS && e->button == 1)
                             (*static_cast<std::function<void()>*>(fn))();
                         return FALSE;
                     }),
                     onShow);
    gtk_status_icon_set_visible(icon, TRUE);
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

Tray::Tray(const std::filesystem::path& iconDir, std::function<void()> onShow, std::function<void()> onQuit)
    : _onShow(std::move(onShow)), _onQuit(std::move(onQuit)) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("런처 열기");
    GtkWidget* quit = gtk_menu_item_new_with_label("종료");
    // The handlers get the addresses of the members, which the initialisers above have already
    // filled.
    g_signal_connect(show, "activate", G_CALLBACK(Call), &_onShow);
    g_signal_connect(quit, "activate", G_CALLBACK(Call), &_onQuit);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    // Menu items start hidden, and without this the menu would open empty.
    gtk_widget_show_all(menu);

    if (IndicatorHostRuns())
        BuildIndicator(iconDir, menu, show);
    else
        BuildStatusIcon(menu, &_onShow);
}

}  // namespace lumi::shell
