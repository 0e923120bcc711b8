#include "lumi/testing/tls_server.hpp"

#include "node_server.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace lumi::testing {

namespace fs = std::filesystem;

// OpenSSL takes file names as UTF-8 on every system (a path's c_str() is UTF-16 on Windows).
using detail::Utf8;

namespace {

// One deleter for several OpenSSL types: the pointer's type picks the overload, so an early throw
// from Fail still releases what was made.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;

// Reports the oldest error in OpenSSL's queue, usually the root cause, and drops the rest so that
// a later failure does not quote them.
[[noreturn]] void Fail(const std::string& what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error("test certificates: " + what + ": " + reason);
}

Key NewKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) Fail("no P-256 key");
    return key;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets that flag. The
// context supplies what the value refers to: "hash" is computed from the certificate's own public
// key, "keyid" is taken from the issuer, so the key must be set before. X509_add_ext stores a
// copy, and ours is still freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        Fail(std::string("extension ") + value);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` in the name of `issuer` (the certificate
// itself when null). Extensions are added by the caller before Sign.
Certificate NewCertificate(EVP_PKEY* key, const char* commonName, X509* issuer) {
    Certificate certificate(X509_new());
    // Random, so certificates from the same issuer differ. The shift clears the top bit and the "|
    // 1" rules out zero: 0 becomes 1, and 8 becomes 4 | 1 = 5.
    std::uint64_t serial = 0;
    if (!certificate || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        Fail("no certificate");
    // This points into the certificate, which keeps ownership. The CN must be added before the
    // issuer name is set, because a self-signed certificate copies its issuer from this same name.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // Validity starts an hour back, so that a clock a little behind still accepts it.
    if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), (serial >> 1) | 1) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60L * 60) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2L * 24 * 60 * 60) == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) !=
            1 ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        Fail(std::string("certificate for ") + commonName);
    }
    return certificate;
}

// Comes after the last change to the certificate, as the signature covers the extensions too.
// X509_sign returns the signature's length, hence the test for more than zero.
void Sign(X509* certificate, EVP_PKEY* issuerKey) {
    if (X509_sign(certificate, issuerKey, EVP_sha256()) <= 0) Fail("cannot sign");
}

// Either pointer may be null to leave that part out. The key is written without encryption, so
// loading it needs no passphrase.
void WritePem(const fs::path& file, X509* certificate, EVP_PKEY* key) {
    // Binary: the same bytes on every system.
    const std::unique_ptr<BIO, Free> out(BIO_new_file(Utf8(file).c_str(), "wb"));
    if (!out || (certificate != nullptr && PEM_write_bio_X509(out.get(), certificate) != 1) ||
        (key != nullptr &&
         PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)) {
        Fail("cannot write " + Utf8(file));
    }
}

}  // namespace

// Kept for the life of the certificates, so that Issue can sign more of them after the
// constructor.
struct TestCertificates::Authority {
    Key key;
    Certificate certificate;
};

TestCertificates::TestCertificates() {
    const fs::path d = _dir.path();
    _ca = d / "ca.pem";

    auto authority = std::make_shared<Authority>();
    authority->key = NewKey();
    authority->certificate = NewCertificate(authority->key.get(), "lumi-test-ca", nullptr);
    X509* ca = authority->certificate.get();
    AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issue's "keyid:always" copies this identifier from the authority and fails if there is none.
    AddExtension(ca, ca, NID_subject_key_identifier, "hash");
    Sign(ca, authority->key.get());
    // The file holds the certificate alone; the authority's key stays in memory.
    WritePem(_ca, ca, nullptr);
    // Must be set before Issue, which signs through _authority.
    _authority = std::move(authority);

    std::tie(_cert, _key) = Issue("server", "IP:127.0.0.1,DNS:localhost");
}

std::pair<fs::path, fs::path> TestCertificates::Issue(const std::string& name,
                                                      const std::string& altNames) const {
    X509* ca = _authority->certificate.get();
    const Key key = NewKey();
    const Certificate server = NewCertificate(key.get(), name.c_str(), ca);
    AddExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature");
    AddExtension(server.get(), ca, NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), ca, NID_subject_alt_name, altNames.c_str());
    AddExtension(server.get(), ca, NID_subject_key_identifier, "hash");
    AddExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always");
    Sign(server.get(), _authority->key.get());

    const fs::path cert = _dir.path() / (name + ".pem");
    const fs::path keyFile = _dir.path() / (name + ".key");
    WritePem(cert, server.get(), nullptr);
    WritePem(keyFile, nullptr, key.get());
    return {cert, keyFile};
}

// The certificate goes first, so that loading the key also checks that the two belong together.
void TestCertificates::UseIn(SSL_CTX* ctx) const {
    if (SSL_CTX_use_certificate_chain_file(ctx, Utf8(_cert).c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, Utf8(_key).c_str(), SSL_FILETYPE_PEM) != 1) {
        Fail("the server cannot use " + Utf8(_cert));
    }
}

TlsServer::TlsServer() : _ctx(SSL_CTX_new(TLS_server_method())) {
    if (_ctx == nullptr) throw std::runtime_error("TLS server set-up failed");
    try {
        _certs.UseIn(_ctx);
    } catch (...) {
        // A constructor that throws does not run the destructor, so the context is freed by hand.
        SSL_CTX_free(_ctx);
        throw;
    }
    // Started last, since Serve uses the context with its certificate loaded.
    _thread = std::thread([this] { Serve(); });
}

// The order matters: Stop ends a waiting Accept, the join lets a connection in progress finish,
// and only then can the context go, since Handle makes its SSL objects from it.
TlsServer::~TlsServer() {
    _listener.Stop();
    if (_thread.joinable()) _thread.join();
    SSL_CTX_free(_ctx);
}

// Sets the answer for paths without a route.
void TlsServer::Respond(int status, std::string body) {
    std::lock_guard guard(_lock);
    _status = status;
    _body = std::move(body);
}

// `path` is matched exactly and without a query; a later call for the same path replaces the
// answer. The empty location means no Location header.
void TlsServer::Route(const std::string& path, int status, std::string body) {
    std::lock_guard guard(_lock);
    _routes[path] = {status, std::move(body), {}};
}

void TlsServer::Redirect(const std::string& path, const std::string& location, int status) {
    std::lock_guard guard(_lock);
    // A body too, as servers send: a client that follows must not keep it.
    _routes[path] = {status, "moved", location};
}

// Returns a copy, which the serving thread cannot change while the caller looks at it.
std::vector<TlsServer::Request> TlsServer::Requests() {
    std::lock_guard guard(_lock);
    return _requests;
}

// An invalid connection ends the loop only once the listener is stopped; otherwise it accepts
// again.
void TlsServer::Serve() {
    for (;;) {
        Socket connection = _listener.Accept();
        if (connection.valid()) {
            Handle(connection);
        } else if (_listener.stopped()) {
            return;
        }
    }
}

void TlsServer::Handle(Socket& connection) {
    // Bounds each wait for bytes, the handshake's included, so a silent client cannot hold up the
    // single serving thread for good.
    connection.SetReceiveTimeout(std::chrono::seconds(5));
    SSL* ssl = SSL_new(_ctx);
    // The SSL object borrows the descriptor; `connection` still owns it after SSL_free.
    SSL_set_fd(ssl, connection.fd());
    // A client that rejects the certificate can end up here. Nothing is recorded, and the thread's
    // error queue is cleared for the next connection.
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    std::string data;
    char buffer[8192];
    std::size_t headEnd = std::string::npos;
    std::size_t contentLength = 0;
    for (;;) {
        // Runs until the blank line is found, which may be split over two reads. "Content-Length:"
        // has 15 characters, hence the offset, and stoul skips the space after it.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const auto at = data.find("Content-Length:");
            if (at != std::string::npos && at < headEnd) contentLength = std::stoul(data.substr(at + 15));
        }
        // Without a length the request ends at the blank line. With headEnd 100 and a length of 5
        // it is complete at 109 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLength) break;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // On an end, an error or a timeout, what has arrived is still processed; without a whole
        // head the request is recorded empty and gets an answer.
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    if (headEnd != std::string::npos) {
        const std::string head = data.substr(0, headEnd);
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        request.method = head.substr(0, sp1);
        // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from 4 give
        // "/a?b=1".
        request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        // `pos` stays on the line end before the next header. The head was cut before its final
        // line end, so the last header finds no `end` and finishes the loop.
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            const auto end = head.find("\r\n", pos + 2);
            const std::string line =
                head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                request.headers.emplace_back(line.substr(0, colon),
                                             line.substr(line.find_first_not_of(' ', colon + 1)));
            }
            pos = end;
        }
        request.body = data.substr(headEnd + 4);
    }
    Answer answer;
    {
        std::lock_guard guard(_lock);
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in Requests.
        _requests.push_back(request);
        // Routes ignore the query: "/a?b=1" finds "/a", while the record keeps the full target.
        const auto route = _routes.find(request.target.substr(0, request.target.find('?')));
        // Copied under the lock, so that the slow sending below runs without it.
        answer = route != _routes.end() ? route->second : Answer{_status, _body, {}};
    }
    const std::string location = answer.location.empty() ? "" : "Location: " + answer.location + "\r\n";
    const std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                                 " Scripted\r\nContent-Type: application/json\r\n" + location +
                                 "Content-Length: " + std::to_string(answer.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + answer.body;
    // SSL_write takes an int, so the response goes in pieces of at most 1 MiB; 2.5 MiB takes three
    // writes.
    for (std::size_t done = 0; done < response.size();) {
        const int n = SSL_write(ssl, response.data() + done,
                                static_cast<int>(std::min<std::size_t>(response.size() - done, 1u << 20)));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Sends the TLS close notice, by which the client can tell a finished answer from a cut
    // connection, and does not wait for the client's own.
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

}  // namespace lumi::testing
