#include "openssl_error.hpp"

#include "lumi/crypto/crypto_error.hpp"

#include <openssl/err.h>

namespace lumi::crypto::detail {

void ThrowOpenSsl(const std::string& step) {
    char reason[256] = "unknown error";
    if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw CryptoError(step + ": " + reason);
}

}  // namespace lumi::crypto::detail
