#include "lumi/crypto/bytes.hpp"

#include <openssl/crypto.h>

namespace lumi::crypto {

void SecureZero(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace lumi::crypto
