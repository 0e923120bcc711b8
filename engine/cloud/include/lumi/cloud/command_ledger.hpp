#pragma once

#include "lumi/commands/outcome.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumi::cloud {

// The way a command came, and so the only way its answer may go.
enum class AnswerRoute { Socket, Poll };

struct CommandOrigin {
    AnswerRoute route = AnswerRoute::Socket;
    // The organisation whose link carried the command; for a polled one, the organisation selected when it
    // was polled (empty when none was).
    std::string orgId;
    bool operator==(const CommandOrigin&) const = default;
};

// The duplicate filter, and the outcomes of the commands it remembers: an answer the link could not take
// waits here until a link of its organisation can, and a re-delivery of its command is answered with it
// instead of running the command again. Bounded by the number of ids (the oldest forgotten first) and by
// the size of the kept outcomes (those already sent dropped first). Safe from any thread.
class CommandLedger {
  public:
    struct Limits {
        std::size_t ids = 5000;
        std::size_t keptBytes = std::size_t{32} << 20;
    };

    enum class Admission {
        New,        // first delivery: run it
        Known,      // still running, or answered already: its first delivery answers it
        Unsent,     // finished, its answer never went out: it now waits for this delivery's route
        Foreign,    // known from another organisation: never answered from here
        Forgotten,  // finished and never sent, but its outcome was dropped to stay within the limits
    };

    struct Answer {
        std::string id;
        commands::Outcome outcome;
    };

    struct Usage {
        std::size_t ids = 0;
        std::size_t kept = 0;    // outcomes held
        std::size_t unsent = 0;  // of which not sent yet
        std::size_t keptBytes = 0;
    };

    CommandLedger() : CommandLedger(Limits{}) {}
    explicit CommandLedger(Limits limits);

    Admission Admit(const std::string& id, const CommandOrigin& origin);
    // The command ended: its outcome is kept and handed straight to its sender, who reports with Sent or
    // NotSent.
    void Finish(const std::string& id, commands::Outcome outcome);
    // The unsent answers that may go by `origin`, oldest command first; each is handed out once until the
    // sender reports it with Sent or NotSent.
    std::vector<Answer> TakeUnsent(const CommandOrigin& origin);
    void Sent(const std::string& id);
    void NotSent(const std::string& id);

    // The organisation of a socket command that is still running: its progress goes to that link only.
    std::optional<std::string> RunningOrg(const std::string& id) const;
    Usage CurrentUsage() const;

  private:
    // Dropped: finished and never sent, its outcome given up to stay within the limits.
    enum class State { Running, Sending, Unsent, Sent, Dropped };
    struct Entry {
        CommandOrigin origin;
        State state = State::Running;
        std::optional<commands::Outcome> outcome;
        std::size_t bytes = 0;
    };

    void Release(Entry& entry);
    void KeepWithinLimits();

    const Limits _limits;
    mutable std::mutex _lock;
    std::unordered_map<std::string, Entry> _entries;
    std::deque<std::string> _order;  // oldest first
    std::size_t _keptBytes = 0;
};

}  // namespace lumi::cloud
