/*
 * Hosts the interface page in a WebKit view and carries messages both ways. Requests on the lumi
 * scheme are answered from the built-in assets, script messages become commands looked up in the
 * command table, and events go back to the page as script calls. The callbacks share one static
 * state, which the constructor fills before the page loads; a second window would overwrite it.
 * Widgets and replies are handled on the GTK thread, so slow commands run on threads of their own
 * and post their answers back.
 */
#include "launcher_window.hpp"

#include "app_icon.hpp"
#include "embedded.hpp"
#include "lumi/launcher/ui/assets.hpp"
#include "main_thread.hpp"
#include "trace.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace lumi::shell {

using json::Json;

namespace {

constexpr const char* kScheme = "lumi";
constexpr const char* kStartUri = "lumi://app/index.html";
constexpr std::string_view kAppOrigin = "lumi://app/";
// Limits what a page that never finishes loading can pile up. With 256 scripts waiting, each new
// one pushes out the oldest.
constexpr std::size_t kMaxQueuedEvents = 256;

// A null text does not match, which covers a view without an address. substr clips to the text's
// length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(const char* text, std::string_view prefix) {
    return text != nullptr && std::string_view(text).substr(0, prefix.size()) == prefix;
}

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
    auto asset = launcher::ui::get_asset(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gssize>(asset->bytes.size());
    // g_bytes_new copies the data, because WebKit may read the stream after this function has
    // returned and `asset` is gone.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, size, asset->contentType.c_str());
    // The request keeps the stream and the stream keeps the bytes, so the local references can go.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The bridge trusts whatever page is loaded, so the view never leaves the app's own pages.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
    // New windows are refused whatever their address, the app's own pages included.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!StartsWith(uri, kAppOrigin)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves the decision to WebKit's default handling; TRUE above means it has been made
    // here.
    return FALSE;
}

// Success travels as JSON text in a string, failure as an error message that rejects the page's
// promise. It touches the script context, so it belongs on the GTK thread.
void Reply(WebKitScriptMessageReply* reply, JSCContext* context, const launcher::CommandResult& result) {
    if (result.ok) {
        const std::string text = result.value.dump(-1, ' ', true, Json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, result.error.c_str());
    }
}

}  // namespace

// `lock` guards pageReady and queued. The three pointers are set once by the window's constructor
// and only read afterwards, which is why worker threads can use `commands` without the lock.
struct LauncherWindowState {
    const launcher::CommandTable* commands = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::mutex lock;
    bool pageReady = false;
    std::deque<std::string> queued;  // events raised before the page could listen
};

namespace {

// Built on first use, so callbacks and worker threads reach the same object without being handed
// it.
LauncherWindowState& State() {
    static LauncherWindowState state;
    return state;
}

// Runs on the GTK thread only. The -1 says the script is null-terminated, and with no callback
// given, an error inside the script is not reported here.
void RunScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(State().view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// Opens and closes the gate for events: a load that starts makes Emit queue again, and one that
// finishes sends the queue in the order it was filled.
void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    auto& s = State();
    std::deque<std::string> flush;
    {
        std::lock_guard guard(s.lock);
        if (event == WEBKIT_LOAD_STARTED) s.pageReady = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        s.pageReady = true;
        // The queue is taken out under the lock and run after it is released. Emit's posted work
        // runs on this same thread, so a newer event cannot overtake the flushed ones.
        flush.swap(s.queued);
    }
    for (const auto& script : flush)
        RunScript(script);
}

// Handles one call from the page: JSON text such as {"cmd":"x","args":{}}. Quick commands are
// answered before it returns, async ones later from a posted task. Each path returns TRUE, which
// tells WebKit that the reply is taken care of here.
gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer) {
    auto& s = State();
    JSCContext* context = jsc_value_get_context(value);
    // Tests the address the view has at the moment of the message, in addition to the navigation
    // policy; a view with no address is refused too.
    if (!StartsWith(webkit_web_view_get_uri(s.view), kAppOrigin)) {
        webkit_script_message_reply_return_error_message(reply, "forbidden");
        return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    // A null conversion becomes empty text, which is not valid JSON, so the page gets the "invalid
    // command message" reply.
    auto message = json::TryParse(raw != nullptr ? raw : "");
    g_free(raw);
    auto cmd = message ? json::StrOrNull(*message, "cmd") : std::nullopt;
    if (!cmd) {
        webkit_script_message_reply_return_error_message(reply, "invalid command message");
        return TRUE;
    }
    // Missing args become null, so commands see one form for "no arguments".
    const Json args = message->contains("args") ? (*message)["args"] : Json(nullptr);

    if (*cmd == "__drag") {
        // The page asked to move the window: it was pressed on one of its drag regions.
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        gint x = 0;
        gint y = 0;
        // The message carries no coordinates, so the pointer's present position on the screen is
        // asked from the device. The 1 in the next call is the primary button, whose release ends
        // the drag.
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(s.window), 1, x, y, gtk_get_current_event_time());
        Reply(reply, context, launcher::CommandResult::Resolve());
        return TRUE;
    }
    // With tracing off, this name falls through to the command table like any other.
    if (*cmd == "__trace" && TraceEnabled()) {
        Trace("page " + json::StrOrNull(args, "event").value_or("?"));
        Reply(reply, context, launcher::CommandResult::Resolve());
        return TRUE;
    }
    const launcher::CommandEntry* entry = s.commands->Find(*cmd);
    // An unknown name also takes the direct path, so Invoke decides how it is answered.
    if (entry == nullptr || !entry->async) {
        Reply(reply, context, s.commands->Invoke(*cmd, args));
        return TRUE;
    }
    // Commands that wait on the user or the network answer later, off the window's thread.
    webkit_script_message_reply_ref(reply);
    // The handler only borrows the reply and the context. The references taken here keep both
    // alive until the posted task has answered and releases them.
    g_object_ref(context);
    // The thread gets copies of the name and args, since the locals are gone once this handler
    // returns. Only Invoke runs on it; the reply waits for the main loop.
    std::thread([name = *cmd, args, reply, context] {
        auto result = State().commands->Invoke(name, args);
        RunOnMainThread([reply, context, result] {
            Reply(reply, context, result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }).detach();
    return TRUE;
}

// The page's own title replaces the one set at construction; an empty title leaves the last one
// standing.
void OnTitleChanged(WebKitWebView* view, GParamSpec*, gpointer window) {
    const char* title = webkit_web_view_get_title(view);
    if (title != nullptr && *title != '\0') gtk_window_set_title(GTK_WINDOW(window), title);
}

gboolean OnDelete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;  // closing only hides; the Launcher lives on in the tray
}

// The flag makes the milestone appear once per run, although the window is mapped again each time
// it comes back from the tray.
gboolean OnFirstMap(GtkWidget*, GdkEvent*, gpointer) {
    static bool traced = false;
    if (!traced) Trace("window shown");
    traced = true;
    return FALSE;
}

}  // namespace

// The order matters: the scheme, the message handler and the bridge script are in place before the
// view exists, and the signal handlers before the load starts. The page's first request and first
// message thus find everything ready.
LauncherWindow::LauncherWindow(const launcher::CommandTable& commands) : _commands(commands) {
    auto& s = State();
    // The member is a reference, so this is the address of the caller's table, which has to
    // outlive the window and any command thread.
    s.commands = &_commands;

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, kScheme, ServeAsset, nullptr, nullptr);
    // The page loads module scripts from its own scheme, which must count as a secure, CORS-capable origin.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The page reaches this handler as window.webkit.messageHandlers.lumi, so the name is shared
    // with the page's script.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumi", nullptr);
    g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(OnScriptMessage), nullptr);
    const auto bridge = embedded::BridgeScript();
    // The block is bytes with a length; copying it into a string adds the terminator that
    // webkit_user_script_new needs.
    std::string script(reinterpret_cast<const char*>(bridge.data()), bridge.size());
    // The flag goes in front, so it is already set when the bridge code runs.
    if (TraceEnabled()) script = "window.__lumiTrace = true;\n" + script;
    // Injected at document start, the bridge exists before the page's own scripts run; embedded
    // frames do not get it.
    WebKitUserScript* userScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);

    // The context and the content manager can only be set at construction, hence g_object_new. The
    // view takes its own references, so the local ones are released below.
    _view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    s.view = _view;
    WebKitSettings* settings = webkit_web_view_get_settings(_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);

    _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s.window = _window;
    gtk_window_set_title(GTK_WINDOW(_window), "TIRVAL 런처");
    gtk_window_set_resizable(GTK_WINDOW(_window), FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(_view), 420, 640);
    gtk_container_add(GTK_CONTAINER(_window), GTK_WIDGET(_view));
    GdkPixbuf* icon = LoadAppIcon();
    // Ends the startup: main catches this, reports it and exits with 1.
    if (icon == nullptr) throw std::runtime_error("the application icon is missing from the build");
    gtk_window_set_icon(GTK_WINDOW(_window), icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);

    g_signal_connect(_window, "delete-event", G_CALLBACK(OnDelete), nullptr);
    g_signal_connect(_window, "map-event", G_CALLBACK(OnFirstMap), nullptr);
    g_signal_connect(_view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(_view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
    g_signal_connect(_view, "notify::title", G_CALLBACK(OnTitleChanged), _window);
    webkit_web_view_load_uri(_view, kStartUri);
}

// show_all also makes the view inside the window visible; present then brings the window forward
// if it was already shown.
void LauncherWindow::Show() {
    gtk_widget_show_all(_window);
    gtk_window_present(GTK_WINDOW(_window));
}

// Relies on an earlier Show for the view, because gtk_widget_show affects the window alone.
void LauncherWindow::Raise() {
    gtk_widget_show(_window);
    gtk_window_deiconify(GTK_WINDOW(_window));
    gtk_window_present(GTK_WINDOW(_window));
}

// The script is built on the calling thread and the shared state is touched only on the main loop.
// Dumping both parts as JSON turns quotes and line breaks into escaped literals: event "x" with a
// null payload gives window.__lumiDispatch("x",null);
void LauncherWindow::Emit(const std::string& event, const Json& payload) {
    const std::string script = "window.__lumiDispatch(" + Json(event).dump(-1, ' ', true) + "," +
                               payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
    RunOnMainThread([script] {
        auto& s = State();
        {
            std::lock_guard guard(s.lock);
            if (!s.pageReady) {
                if (s.queued.size() >= kMaxQueuedEvents) s.queued.pop_front();
                s.queued.push_back(script);
                return;
            }
        }
        RunScript(script);
    });
}

// Gives nullopt when the user cancels or the choice has no local path.
std::optional<std::string> PickFolderBlocking(const std::string& title) {
    auto pick = [title]() -> std::optional<std::string> {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        std::optional<std::string> folder;
        // This runs a nested main loop, so other events and posted tasks are still handled while
        // the dialog is open.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (name != nullptr) folder = name;
            g_free(name);
        }
        g_object_unref(chooser);
        return folder;
    };
    // On the main loop's own thread the dialog must run directly: posting it and waiting would
    // block the very loop that has to run it.
    if (g_main_context_is_owner(g_main_context_default())) return pick();
    // Shared because std::function needs a callable it can copy, and a promise can only be moved.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    RunOnMainThread([answer, pick] { answer->set_value(pick()); });
    return future.get();
}

}  // namespace lumi::shell
