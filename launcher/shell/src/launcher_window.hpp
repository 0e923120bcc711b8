#pragma once

#include "lumi/json/json.hpp"
#include "lumi/launcher/commands.hpp"

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace lumi::shell {

// The one window "main": a fixed 420x640 WebKit view of the embedded interface, with the command bridge
// and the event channel. Closing it only hides it.
class LauncherWindow {
  public:
    explicit LauncherWindow(const launcher::CommandTable& commands);

    void Show();
    // Show, un-minimise and focus, as for a second start.
    void Raise();
    // Delivers an event to the page's listeners; callable from any thread.
    void Emit(const std::string& event, const json::Json& payload);

    GtkWidget* Widget() const { return _window; }

  private:
    const launcher::CommandTable& _commands;
    GtkWidget* _window = nullptr;
    WebKitWebView* _view = nullptr;
};

// Asks the user for a folder on the main loop and waits for the answer; for commands running off it.
std::optional<std::string> PickFolderBlocking(const std::string& title);

}  // namespace lumi::shell
