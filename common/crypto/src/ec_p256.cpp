/*
 * Wraps OpenSSL 3 keys on the P-256 curve for generation, import, ECDSA and ECDH. Private keys
 * come from the generator or from DER, public keys from two coordinates, and imports are checked
 * against the curve before an object exists, so the later operations do not check again.
 * Signatures cross the interface as 64 fixed bytes, while OpenSSL works with DER, so signing and
 * verifying convert between the two. Malformed input gives nullopt or false, and a failing library
 * call generally throws.
 */
#include "lumi/crypto/ec_p256.hpp"

#include "lumi/crypto/crypto_error.hpp"
#include "openssl_error.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

namespace lumi::crypto {

void PkeyDeleter::operator()(EVP_PKEY* key) const noexcept {
    EVP_PKEY_free(key);
}

namespace {

// Passed to OpenSSL through data(), which works only because the view covers a whole string
// literal and is therefore zero-terminated.
constexpr std::string_view kCurveName = "prime256v1";

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

// The type test comes first because other key types have no such group; the name then tells P-256
// from other EC curves.
bool IsP256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char name[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
        return false;
    return std::string_view(name, len) == kCurveName;
}

Coordinate GetCoordinate(EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller must free it, so
    // it goes straight into an owner.
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) detail::ThrowOpenSsl("EC public coordinate");
    Bignum bn(raw, BN_free);
    Coordinate out{};
    // Pads with leading zeros to the full width: a coordinate whose value fits in 31 bytes still
    // fills 32, with 0x00 first.
    if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
        detail::ThrowOpenSsl("EC coordinate size");
    }
    return out;
}

}  // namespace

EcP256PrivateKey EcP256PrivateKey::Generate() {
    PkeyPtr key(EVP_EC_gen(kCurveName.data()));
    if (!key) detail::ThrowOpenSsl("P-256 key generation");
    return EcP256PrivateKey(std::move(key));
}

std::optional<EcP256PrivateKey> EcP256PrivateKey::FromSec1Der(ByteView der) {
    if (der.empty() || der.size() > 4096) return std::nullopt;
    const unsigned char* p = der.data();
    // The decoder advances the pointer it is given, hence the separate variable p.
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
    if (!key || !IsP256(key.get())) {
        // Clears OpenSSL's per-thread error queue, so that rejected input does not show up as the
        // cause of a later, unrelated failure.
        ERR_clear_error();
        return std::nullopt;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    // Checks that the public and private halves belong together; a structure can decode well and
    // still carry a mismatched public point.
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return EcP256PrivateKey(std::move(key));
}

SecretBytes EcP256PrivateKey::ToSec1Der() const {
    // The first call, with a null output, only measures. The second writes into a buffer that
    // wipes itself and must produce the same size.
    const int size = i2d_PrivateKey(_key.get(), nullptr);
    if (size <= 0) detail::ThrowOpenSsl("SEC 1 encoding");
    SecretBytes der(static_cast<std::size_t>(size));
    unsigned char* p = der.data();
    if (i2d_PrivateKey(_key.get(), &p) != size) detail::ThrowOpenSsl("SEC 1 encoding");
    return der;
}

Coordinate EcP256PrivateKey::PublicX() const {
    return GetCoordinate(_key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
}
Coordinate EcP256PrivateKey::PublicY() const {
    return GetCoordinate(_key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
}

EcP256PublicKey EcP256PrivateKey::PublicKey() const {
    const Coordinate x = PublicX();
    const Coordinate y = PublicY();
    auto pub = EcP256PublicKey::FromCoordinates(x, y);
    if (!pub) throw CryptoError("P-256 public key of a private key is not on the curve");
    // The public key owns its handle through a unique_ptr and cannot be copied, so it is moved out
    // of the optional.
    return std::move(*pub);
}

P256Signature EcP256PrivateKey::Sign(ByteView data) const {
    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, _key.get()) != 1) {
        detail::ThrowOpenSsl("ECDSA sign init");
    }
    std::size_t derSize = 0;
    // A null output asks for the largest possible DER size. The real signature is often shorter,
    // so the second call lowers derSize, and the decoding below uses that value and not
    // der.size().
    if (EVP_DigestSign(md.get(), nullptr, &derSize, data.data(), data.size()) != 1)
        detail::ThrowOpenSsl("ECDSA size");
    Bytes der(derSize);
    if (EVP_DigestSign(md.get(), der.data(), &derSize, data.data(), data.size()) != 1)
        detail::ThrowOpenSsl("ECDSA sign");

    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)), ECDSA_SIG_free);
    if (!sig) detail::ThrowOpenSsl("ECDSA signature decoding");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from sig: they must not be freed and are valid only while it lives.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    P256Signature out{};
    // DER drops leading zeros, so each number is padded back to 32 bytes: r takes bytes 0 to 31, s
    // bytes 32 to 63.
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
        detail::ThrowOpenSsl("ECDSA signature size");
    }
    return out;
}

std::optional<EcP256PublicKey> EcP256PublicKey::FromCoordinates(ByteView x, ByteView y) {
    if (x.size() != 32 || y.size() != 32) return std::nullopt;
    std::uint8_t point[65];
    point[0] = 0x04;  // uncompressed form
    // The point is 65 bytes: the form byte at 0, x at 1 to 32 and y at 33 to 64.
    std::memcpy(point + 1, x.data(), 32);
    std::memcpy(point + 33, y.data(), 32);

    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName.data(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
        detail::ThrowOpenSsl("EC parameters");
    }
    // The builder keeps only pointers to the pushed values; this call copies them, so point must
    // stay alive until here.
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) detail::ThrowOpenSsl("EC import");

    EVP_PKEY* raw = nullptr;
    // Import can already refuse a bad point. That is the caller's input at fault, so it yields
    // nullopt and not an exception.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    PkeyPtr key(raw);
    // A point off the curve would leak our private key through ECDH (invalid-curve attack).
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return EcP256PublicKey(std::move(key));
}

Coordinate EcP256PublicKey::X() const {
    return GetCoordinate(_key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
}
Coordinate EcP256PublicKey::Y() const {
    return GetCoordinate(_key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
}

bool EcP256PublicKey::Verify(ByteView data, ByteView signature) const {
    // Only the fixed 64-byte form is accepted; a DER signature, usually 70 to 72 bytes, is refused
    // here.
    if (signature.size() != 64) return false;
    EcdsaSig sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // On success sig takes ownership of r and s. They are freed by hand only on this failing path,
    // where BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        detail::ThrowOpenSsl("ECDSA signature");
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it needs OPENSSL_free, which derOwner
    // provides.
    const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
    if (derSize <= 0) detail::ThrowOpenSsl("ECDSA signature encoding");
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
        der, [](unsigned char* q) { OPENSSL_free(q); });

    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, _key.get()) != 1) {
        detail::ThrowOpenSsl("ECDSA verify init");
    }
    // Only 1 means valid. A mismatch gives 0 and other errors may give a negative value, so
    // comparing with 1 turns both into false.
    const bool ok =
        EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derSize), data.data(), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

// Both sides reach the same secret, each from its own private key and the other's public key. The
// result is a raw coordinate and not uniformly random, so it should pass through a key derivation
// such as HKDF before serving as a key.
SecretBytes EcdhP256(const EcP256PrivateKey& ours, const EcP256PublicKey& theirs) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours.Handle(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), theirs.Handle()) != 1) {
        detail::ThrowOpenSsl("ECDH init");
    }
    std::size_t size = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) detail::ThrowOpenSsl("ECDH size");
    SecretBytes shared(size);
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1) detail::ThrowOpenSsl("ECDH derive");
    // The first derive call gives only an upper bound, so the buffer is cut to the size actually
    // written before the length check.
    shared.resize(size);
    if (shared.size() != 32) throw CryptoError("ECDH: unexpected secret size");
    return shared;
}

}  // namespace lumi::crypto
