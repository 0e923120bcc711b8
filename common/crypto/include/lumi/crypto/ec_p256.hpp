#pragma once

#include "lumi/crypto/bytes.hpp"

#include <array>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace lumi::crypto {

using Coordinate = std::array<std::uint8_t, 32>;
using P256Signature = std::array<std::uint8_t, 64>;  // r || s, each 32 bytes big-endian (IEEE P1363)

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class EcP256PublicKey;

// A NIST P-256 private key.
class EcP256PrivateKey {
  public:
    static EcP256PrivateKey Generate();
    // A SEC 1 ECPrivateKey DER structure on the P-256 curve; nullopt for anything else.
    static std::optional<EcP256PrivateKey> FromSec1Der(ByteView der);

    SecretBytes ToSec1Der() const;
    Coordinate PublicX() const;
    Coordinate PublicY() const;
    EcP256PublicKey PublicKey() const;

    // ECDSA with SHA-256 over `data`.
    P256Signature Sign(ByteView data) const;

    EVP_PKEY* Handle() const { return _key.get(); }

  private:
    explicit EcP256PrivateKey(PkeyPtr key) : _key(std::move(key)) {}
    PkeyPtr _key;
};

class EcP256PublicKey {
  public:
    // nullopt unless (x, y) is a point of the curve.
    static std::optional<EcP256PublicKey> FromCoordinates(ByteView x, ByteView y);

    Coordinate X() const;
    Coordinate Y() const;

    // ECDSA with SHA-256; false for any signature that does not verify.
    bool Verify(ByteView data, ByteView signature) const;

    EVP_PKEY* Handle() const { return _key.get(); }

  private:
    friend class EcP256PrivateKey;
    explicit EcP256PublicKey(PkeyPtr key) : _key(std::move(key)) {}
    PkeyPtr _key;
};

// ECDH on P-256: the x-coordinate of the shared point (32 bytes).
SecretBytes EcdhP256(const EcP256PrivateKey& ours, const EcP256PublicKey& theirs);

}  // namespace lumi::crypto
