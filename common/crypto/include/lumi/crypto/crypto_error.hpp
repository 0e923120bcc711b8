#pragma once

#include <stdexcept>
#include <string>

namespace lumi::crypto {

// A primitive that failed for reasons other than bad input (the library refused, memory ran out).
class CryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace lumi::crypto
