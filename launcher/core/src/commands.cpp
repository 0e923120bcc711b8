/*
 * Implements the page's commands as a table from name to argument rules and a function. Invoke
 * finds the entry, checks the arguments, runs the function and turns failures into rejections.
 * Most functions translate the call into one JSON message for EngineState::Send, and the others
 * call a launcher service or answer directly. Resolving after a send means only that the message
 * was written, because no answer is awaited. The table keeps a reference to the EngineState, which
 * must outlive it.
 */
#include "lumi/launcher/commands.hpp"

#include "lumi/text/utf8.hpp"

namespace lumi::launcher {

using json::Json;

void CommandTable::Register(std::string name, CommandEntry entry) {
    // Registering a name again replaces the earlier entry.
    _commands[std::move(name)] = std::move(entry);
}

// The pointer refers into the map, so it lasts no longer than the table, though adding other
// commands does not move it.
const CommandEntry* CommandTable::Find(const std::string& name) const {
    auto it = _commands.find(name);
    return it == _commands.end() ? nullptr : &it->second;
}

// Null args count as an empty object, a null value counts as absent, and unlisted keys are
// ignored. The first broken rule in declared order is reported: for start_engine,
// {"jwt":"t","email":5} passes jwt and fails on email with "expected a string".
std::optional<std::string> CommandTable::CheckArgs(const std::string& name, const CommandEntry& entry,
                                                   const Json& args) {
    if (!args.is_null() && !args.is_object())
        return "invalid args for command " + name + ": expected an object";
    for (const auto& [key, rule] : entry.args) {
        const bool present = args.is_object() && args.contains(key) && !args[key].is_null();
        if (!present) {
            if (rule == ArgRule::RequiredText) {
                return "invalid args `" + key + "` for command `" + name + "`: missing required key " + key;
            }
            continue;
        }
        if (!args[key].is_string()) {
            return "invalid args `" + key + "` for command `" + name + "`: expected a string";
        }
    }
    return std::nullopt;
}

// The entry's async flag is not acted on here; choosing the thread is up to the caller. Exceptions
// derived from std::exception become rejections, and others pass through.
CommandResult CommandTable::Invoke(const std::string& name, const Json& args) const {
    const CommandEntry* entry = Find(name);
    if (entry == nullptr) return CommandResult::Reject("command " + name + " not found");
    if (auto error = CheckArgs(name, *entry, args)) return CommandResult::Reject(*error);
    try {
        return entry->run(args);
    } catch (const std::exception& e) {
        return CommandResult::Reject(e.what());
    }
}

namespace {

// Absent optional values become null, so the message to the Engine has the same keys in every
// case.
Json Arg(const Json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key] : Json(nullptr);
}

CommandResult SendAndResolve(EngineState& state, const Json& message) {
    if (auto error = state.Send(message)) return CommandResult::Reject(*error);
    return CommandResult::Resolve();
}

// For commands without arguments. The function keeps the cmd pointer, not a copy of the text, so
// pass a string literal.
CommandEntry Simple(EngineState& state, const char* cmd) {
    return {{}, false, [&state, cmd](const Json&) { return SendAndResolve(state, Json{{"cmd", cmd}}); }};
}

}  // namespace

CommandTable BuildCommandTable(EngineState& state, LauncherServices services) {
    CommandTable table;
    // The service function is copied into the entry. Calling an empty one throws
    // std::bad_function_call, which Invoke reports as a rejection.
    table.Register("google_login", {{}, true, [f = services.signIn](const Json&) { return f(); }});
    table.Register("check_update", {{}, true, [f = services.checkUpdate](const Json&) { return f(); }});
    table.Register("install_update", {{}, true, [f = services.installUpdate](const Json&) { return f(); }});
    // Starts no process: it hands the signed-in user to the Engine as a "session" message.
    table.Register(
        "start_engine",
        {{{"jwt", ArgRule::RequiredText}, {"email", ArgRule::OptionalText}, {"name", ArgRule::OptionalText}},
         false,
         [&state](const Json& a) {
             return SendAndResolve(state, Json{{"cmd", "session"},
                                               {"jwt", Arg(a, "jwt")},
                                               {"email", Arg(a, "email")},
                                               {"name", Arg(a, "name")}});
         }});
    table.Register("engine_logout", Simple(state, "logout"));
    table.Register("engine_retry", Simple(state, "retry"));
    table.Register("list_orgs", Simple(state, "listOrgs"));
    table.Register("select_org", {{{"orgId", ArgRule::RequiredText},
                                   {"orgName", ArgRule::OptionalText},
                                   {"orgLocale", ArgRule::OptionalText}},
                                  false,
                                  [&state](const Json& a) {
                                      return SendAndResolve(state, Json{{"cmd", "selectOrg"},
                                                                        {"orgId", Arg(a, "orgId")},
                                                                        {"orgName", Arg(a, "orgName")},
                                                                        {"orgLocale", Arg(a, "orgLocale")}});
                                  }});
    // Asynchronous because the folder picker waits for the user.
    table.Register("change_workspace",
                   {{}, true, [&state, pickFolder = services.pickFolder](const Json&) {
                        auto folder = pickFolder(kFolderPickerTitle);
                        // Cancelling is not an error: it resolves with null, which the page can
                        // tell apart from a chosen path.
                        if (!folder) return CommandResult::Resolve();
                        // Sent as it is, a name that is not UTF-8 would arrive altered and name another
                        // folder.
                        if (text::ReplaceInvalidUtf8(*folder) != *folder) {
                            return CommandResult::Reject(kFolderNameUnreadable);
                        }
                        if (auto error = state.Send(Json{{"cmd", "setRoot"}, {"path", *folder}})) {
                            return CommandResult::Reject(*error);
                        }
                        // The path is returned only once the setRoot message has been written.
                        return CommandResult::Resolve(*folder);
                    }});
    table.Register("app_version",
                   {{}, false, [](const Json&) { return CommandResult::Resolve(kLauncherVersion); }});
    return table;
}

}  // namespace lumi::launcher
