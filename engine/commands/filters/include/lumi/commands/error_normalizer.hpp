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
    // The same for an ODBC failure, its SQLSTATE first: the class names the kind of failure (08 connection,
    // 28 login, HYT time-out, 42S02/42S12/42S22 missing table, index or column) and the message only picks
    // the most telling text of that kind, so a driver's wording ("Adaptive Server is unavailable or does
    // not exist") cannot pass for another kind. Other states go by the message alone.
    static std::optional<std::string> RecogniseOdbc(std::string_view sqlState, std::string_view message);
};

}  // namespace lumi::commands
