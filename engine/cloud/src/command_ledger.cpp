#include "lumi/cloud/command_ledger.hpp"

#include "lumi/log/log.hpp"

namespace lumi::cloud {

namespace {

// What an outcome costs to keep, near enough: its text as it would be sent.
std::size_t SizeOf(const std::string& id, const commands::Outcome& outcome) {
    std::size_t size = 64 + id.size() + outcome.Status.size() + (outcome.Error ? outcome.Error->size() : 0);
    if (outcome.Result)
        size += outcome.Result->dump(-1, ' ', false, json::Json::error_handler_t::replace).size();
    return size;
}

}  // namespace

CommandLedger::CommandLedger(Limits limits) : _limits(limits) {}

CommandLedger::Admission CommandLedger::Admit(const std::string& id, const CommandOrigin& origin) {
    std::lock_guard guard(_lock);
    if (auto it = _entries.find(id); it != _entries.end()) {
        Entry& entry = it->second;
        if (entry.origin.orgId != origin.orgId) return Admission::Foreign;
        switch (entry.state) {
            case State::Unsent:
                // Answered the way this delivery came: the cloud is asking there.
                entry.origin = origin;
                return Admission::Unsent;
            case State::Dropped:
                return Admission::Forgotten;
            case State::Running:
            case State::Sending:
            case State::Sent:
                return Admission::Known;
        }
    }
    _entries.emplace(id, Entry{origin, State::Running, std::nullopt, 0});
    _order.push_back(id);
    while (_entries.size() > _limits.ids && !_order.empty()) {
        const auto oldest = _entries.find(_order.front());
        if (oldest != _entries.end()) {
            if (oldest->second.state == State::Unsent)
                log::Warning("the answer of command " + oldest->first +
                             " was never sent and is given up: too many commands came after it");
            Release(oldest->second);
            _entries.erase(oldest);
        }
        _order.pop_front();
    }
    return Admission::New;
}

void CommandLedger::Finish(const std::string& id, commands::Outcome outcome) {
    std::lock_guard guard(_lock);
    const auto it = _entries.find(id);
    // Forgotten while it ran (thousands of commands came meanwhile): its sender still sends it once.
    if (it == _entries.end() || it->second.state != State::Running) return;
    Entry& entry = it->second;
    entry.bytes = SizeOf(id, outcome);
    entry.outcome = std::move(outcome);
    entry.state = State::Sending;
    _keptBytes += entry.bytes;
}

std::vector<CommandLedger::Answer> CommandLedger::TakeUnsent(const CommandOrigin& origin) {
    std::lock_guard guard(_lock);
    std::vector<Answer> answers;
    for (const auto& id : _order) {
        auto it = _entries.find(id);
        if (it == _entries.end()) continue;
        Entry& entry = it->second;
        if (entry.state != State::Unsent || entry.origin != origin) continue;
        entry.state = State::Sending;
        answers.push_back({id, *entry.outcome});
    }
    return answers;
}

void CommandLedger::Sent(const std::string& id) {
    std::lock_guard guard(_lock);
    const auto it = _entries.find(id);
    if (it == _entries.end() || it->second.state != State::Sending) return;
    // The id stays known, so a re-delivery is dropped; the outcome is of no more use.
    Release(it->second);
    it->second.state = State::Sent;
}

void CommandLedger::NotSent(const std::string& id) {
    std::lock_guard guard(_lock);
    const auto it = _entries.find(id);
    if (it == _entries.end() || it->second.state != State::Sending) return;
    it->second.state = State::Unsent;
    KeepWithinLimits();
}

std::optional<std::string> CommandLedger::RunningOrg(const std::string& id) const {
    std::lock_guard guard(_lock);
    const auto it = _entries.find(id);
    if (it == _entries.end() || it->second.state != State::Running ||
        it->second.origin.route != AnswerRoute::Socket)
        return std::nullopt;
    return it->second.origin.orgId;
}

CommandLedger::Usage CommandLedger::CurrentUsage() const {
    std::lock_guard guard(_lock);
    Usage usage;
    usage.ids = _entries.size();
    usage.keptBytes = _keptBytes;
    for (const auto& [id, entry] : _entries) {
        if (!entry.outcome) continue;
        ++usage.kept;
        if (entry.state == State::Unsent) ++usage.unsent;
    }
    return usage;
}

void CommandLedger::Release(Entry& entry) {
    _keptBytes -= entry.bytes;
    entry.bytes = 0;
    entry.outcome.reset();
}

// Only unsent answers are held, so the oldest of them goes first; one being sent is the sender's to report.
void CommandLedger::KeepWithinLimits() {
    for (auto id = _order.begin(); _keptBytes > _limits.keptBytes && id != _order.end(); ++id) {
        const auto it = _entries.find(*id);
        if (it == _entries.end() || it->second.state != State::Unsent) continue;
        log::Warning("the answer of command " + *id +
                     " was never sent and is given up: too many unsent answers");
        Release(it->second);
        it->second.state = State::Dropped;
    }
}

}  // namespace lumi::cloud
