#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumi::commands {

// Turns a raw database error message (any engine, any driver) into one of a fixed set of Korean user texts,
// so users see what to check rather than driver internals.
class ErrorNormalizer {
  public:
    static std::string Normalize(std::string_view raw);
    // The user text for a message it recognises; nullopt for one it cannot classify (Normalize then gives
    // its generic text), so a caller that knows more (an error number, the kind of failure) can say that.
    static std::optional<std::string> Recognise(std::string_view raw);
};

}  // namespace lumi::commands
