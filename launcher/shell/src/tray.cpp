#include "tray.hpp"

#include "embedded.hpp"
#include "lumi/platform/file_io.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <stdexcept>

namespace lumi::shell {

namespace {

constexpr const char* kTooltip = "TIRVAL — 백그라운드 실행 중";

void Call(GtkMenuItem*, gpointer fn) {
    (*static_cast<std::function<void()>*>(fn))();
}

}  // namespace

Tray::Tray(const std::filesystem::path& iconDir, std::function<void()> onShow, std::function<void()> onQuit)
    : _onShow(std::move(onShow)), _onQuit(std::move(onQuit)) {
    // Indicator hosts load icons by name from a folder, so the embedded icon is written there first.
    platform::CreatePrivateDirectories(iconDir);
    platform::WriteFileAtomic(iconDir / "tirval-launcher.png", embedded::Icon(),
                              std::filesystem::perms(0644));

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("런처 열기");
    GtkWidget* quit = gtk_menu_item_new_with_label("종료");
    g_signal_connect(show, "activate", G_CALLBACK(Call), &_onShow);
    g_signal_connect(quit, "activate", G_CALLBACK(Call), &_onQuit);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);

    AppIndicator* indicator =
        app_indicator_new_with_path("com.vantorell.lumivernlauncher.main", "tirval-launcher",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
    if (indicator == nullptr) throw std::runtime_error("the tray icon cannot be created");
    app_indicator_set_title(indicator, kTooltip);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Indicators have no double-click; the secondary activation (middle click) opens the window instead.
    app_indicator_set_secondary_activate_target(indicator, show);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace lumi::shell
