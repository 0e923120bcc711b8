#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace lumi::commands {

// Progress of running commands, sent to the cloud through whatever the worker link installed. Texts pass
// the display filter; a flow marked silent sends only keep-alives. Safe from any thread.
class CommandProgress {
  public:
    struct Senders {
        std::function<void(const std::string& id, const std::string& text)> text;
        std::function<void(const std::string& id)> keepAlive;
        std::function<void(const std::string& id, std::int64_t tokens)> tokens;
        std::function<void(const std::string& id, const std::string& delta)> stream;
    };

    // Replaces every sender at once; an empty Senders uninstalls them.
    void Install(Senders senders);

    void Send(const std::string& id, const std::string& text) const;
    void SendKeepAlive(const std::string& id) const;
    void SendTokens(const std::string& id, std::int64_t tokens) const;
    void SendStream(const std::string& id, const std::string& delta) const;

    // Marks the calling thread's flow silent for the life of the object. Silence belongs to the thread a run
    // works on, not to one progress object: a run that starts threads carries it to them.
    class SilentScope {
      public:
        explicit SilentScope(bool silent);
        ~SilentScope();
        SilentScope(const SilentScope&) = delete;
        SilentScope& operator=(const SilentScope&) = delete;

      private:
        bool _previous;
    };
    static bool Silent();

  private:
    std::shared_ptr<const Senders> Current() const;

    mutable std::mutex _lock;
    std::shared_ptr<const Senders> _senders = std::make_shared<const Senders>();
};

}  // namespace lumi::commands
