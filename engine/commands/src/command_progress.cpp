#include "lumi/commands/command_progress.hpp"

#include "lumi/commands/safe_display.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"

#include <memory>
#include <mutex>

namespace lumi::commands {

namespace {

thread_local bool _silent = false;

// A sender that fails must not fail the command it reports on.
template <class Call>
void Guarded(Call call) {
    try {
        call();
    } catch (...) {
        log::Swallowed("a progress sender");
    }
}

}  // namespace

std::shared_ptr<const CommandProgress::Senders> CommandProgress::Current() const {
    std::lock_guard guard(_lock);
    return _senders;
}

void CommandProgress::Install(Senders senders) {
    auto next = std::make_shared<const Senders>(std::move(senders));
    std::lock_guard guard(_lock);
    _senders = std::move(next);
}

void CommandProgress::Send(const std::string& id, const std::string& text) const {
    if (_silent || text::IsBlank(text)) return;
    const auto senders = Current();
    if (!senders->text) return;
    Guarded([&] {
        const std::string shown = SafeDisplay(text);
        if (!text::IsBlank(shown)) senders->text(id, shown);
    });
}

void CommandProgress::SendKeepAlive(const std::string& id) const {
    if (text::IsBlank(id)) return;
    const auto senders = Current();
    if (senders->keepAlive) Guarded([&] { senders->keepAlive(id); });
}

void CommandProgress::SendTokens(const std::string& id, std::int64_t tokens) const {
    if (_silent || tokens <= 0) return;
    const auto senders = Current();
    if (senders->tokens) Guarded([&] { senders->tokens(id, tokens); });
}

void CommandProgress::SendStream(const std::string& id, const std::string& delta) const {
    if (_silent || delta.empty()) return;
    const auto senders = Current();
    if (!senders->stream) return;
    Guarded([&] {
        const std::string shown = SafeDisplay(delta);
        if (!shown.empty()) senders->stream(id, shown);
    });
}

CommandProgress::SilentScope::SilentScope(bool silent) : _previous(_silent) {
    _silent = silent;
}

CommandProgress::SilentScope::~SilentScope() {
    _silent = _previous;
}

bool CommandProgress::Silent() {
    return _silent;
}

}  // namespace lumi::commands
