#pragma once

#include <string>
#include <string_view>

namespace lumi::commands {

// Turns a raw database error message (any engine, any driver) into one of a fixed set of Korean user texts,
// so users see what to check rather than driver internals.
class ErrorNormalizer {
  public:
    static std::string Normalize(std::string_view raw);
};

}  // namespace lumi::commands
