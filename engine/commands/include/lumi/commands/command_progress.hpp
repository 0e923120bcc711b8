#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lumi::commands {

// Progress of a running command, sent to the cloud through whatever the worker link installed. Texts pass
// the display filter; a flow marked silent sends only keep-alives.
class CommandProgress {
  public:
    struct Senders {
        std::function<void(const std::string& id, const std::string& text)> text;
        std::function<void(const std::string& id)> keepAlive;
        std::function<void(const std::string& id, std::int64_t tokens)> tokens;
        std::function<void(const std::string& id, const std::string& delta)> stream;
    };

    // Replaces every sender at once; an empty Senders uninstalls them.
    static void Install(Senders senders);

    static void Send(const std::string& id, const std::string& text);
    static void SendKeepAlive(const std::string& id);
    static void SendTokens(const std::string& id, std::int64_t tokens);
    static void SendStream(const std::string& id, const std::string& delta);

    // Marks the calling thread's flow silent for the life of the object.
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
};

}  // namespace lumi::commands
