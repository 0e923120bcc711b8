/*
 * Turns raw chunks of the Engine's output into relay actions, one for each recognised JSON line.
 * Feed keeps the unfinished tail in _partial between calls, so reads may split a line anywhere,
 * and Finish treats what is left at end of input as a last line. Chunks must be fed in the order
 * they were read.
 */
#include "lumi/launcher/engine_relay.hpp"

#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

namespace lumi::launcher {

std::optional<RelayAction> EngineOutputRelay::ActionFor(std::string_view line) {
    // Invalid bytes are replaced before parsing, so a bad byte inside a string costs that
    // character and not the whole event.
    const std::string decoded = text::ReplaceInvalidUtf8(line);
    const std::string_view trimmed = text::Trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    auto doc = json::TryParse(trimmed);
    if (!doc) return std::nullopt;
    auto evt = json::StrOrNull(*doc, "evt");
    if (!evt) return std::nullopt;
    if (*evt == "kill") return RelayAction{RelayAction::Kind::Exit, {}, nullptr};
    const char* event = *evt == "status"       ? "engine-status"
                        : *evt == "orgSelect"  ? "engine-org-select"
                        : *evt == "selfUpdate" ? "engine-self-update"
                                               : nullptr;
    if (event == nullptr) return std::nullopt;
    return RelayAction{RelayAction::Kind::Emit, event, std::move(*doc)};
}

std::vector<RelayAction> EngineOutputRelay::Feed(std::string_view bytes) {
    std::vector<RelayAction> actions;
    _partial.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = _partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        // This newline ends the runaway line whose beginning was already dropped: its tail is
        // skipped and the next line is parsed normally.
        if (_discarding) {
            _discarding = false;
            continue;
        }
        if (auto action = ActionFor(std::string_view(_partial).substr(start, nl - start))) {
            actions.push_back(std::move(*action));
        }
    }
    _partial.erase(0, start);
    // A runaway line is dropped whole rather than held without bound.
    if (_partial.size() > kMaxLine) {
        _partial.clear();
        _discarding = true;
    }
    return actions;
}

std::vector<RelayAction> EngineOutputRelay::Finish() {
    std::vector<RelayAction> actions;
    if (!_discarding) {
        if (auto action = ActionFor(_partial)) actions.push_back(std::move(*action));
    }
    _discarding = false;
    _partial.clear();
    return actions;
}

}  // namespace lumi::launcher
