// Calls into each library of the Windows prefix and prints what it answers; exits non-zero on the
// first library that does not work.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pcre2.h>
#include <sodium.h>
#include <sqlite3.h>
#include <zip.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void report(const char* what, bool ok, const std::string& detail) {
    std::printf("%-10s %s %s\n", what, ok ? "ok  " : "FAIL", detail.c_str());
    if (!ok) ++failures;
}

void check_openssl() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    report("openssl", ctx != nullptr, OpenSSL_version(OPENSSL_VERSION));
    SSL_CTX_free(ctx);
}

void check_curl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool h2 = (info->features & CURL_VERSION_HTTP2) != 0;
    bool zlib = info->libz_version != nullptr;
    report("curl", curl != nullptr && h2 && zlib,
           std::string(curl_version()) + (h2 ? " [http2]" : " [no http2]") + (zlib ? "" : " [no zlib]"));
    curl_easy_cleanup(curl);
    curl_global_cleanup();
}

void check_pcre2() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const char* pattern = "(\\p{L}+)\\s+caf\\x{e9}";
    pcre2_code* re = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                                     &error, &offset, nullptr);
    bool ok = re != nullptr;
    uint32_t jit = 0;
    pcre2_config(PCRE2_CONFIG_JIT, &jit);
    if (ok) {
        ok = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
        const char* subject = "Un caf\xc3\xa9";
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
        ok = ok && pcre2_match(re, reinterpret_cast<PCRE2_SPTR8>(subject), PCRE2_ZERO_TERMINATED, 0, 0, md,
                               nullptr) == 2;
        pcre2_match_data_free(md);
        pcre2_code_free(re);
    }
    char version[32] = {};
    pcre2_config(PCRE2_CONFIG_VERSION, version);
    report("pcre2", ok && jit == 1, std::string(version) + (jit ? " [jit]" : " [no jit]"));
}

void check_sodium() {
    bool ok = sodium_init() >= 0;
    unsigned char hash[crypto_generichash_BYTES];
    ok = ok && crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>("x"), 1, nullptr,
                                  0) == 0;
    report("sodium", ok, sodium_version_string());
}

void check_brotli() {
    const std::string text(1000, 'a');
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
    size_t packed_size = packed.size();
    bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const uint8_t*>(text.data()), &packed_size,
                                    packed.data()) == BROTLI_TRUE;
    std::string back(text.size(), '\0');
    size_t back_size = back.size();
    ok = ok &&
         BrotliDecoderDecompress(packed_size, packed.data(), &back_size,
                                 reinterpret_cast<uint8_t*>(back.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
         back == text;
    uint32_t v = BrotliEncoderVersion();
    report("brotli", ok,
           std::to_string(v >> 24) + "." + std::to_string((v >> 12) & 0xfff) + "." +
               std::to_string(v & 0xfff) + " (1000 bytes -> " + std::to_string(packed_size) + ")");
}

void check_libzip() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_CREATE, &error) : nullptr;
    bool ok = archive != nullptr;
    if (archive) zip_discard(archive);
    zip_error_fini(&error);
    report("libzip", ok, zip_libzip_version());
}

void check_sqlcipher() {
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    std::string cipher;
    sqlite3_stmt* stmt = nullptr;
    if (ok && sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        cipher = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // A keyed database on disk: readable with its key, and not without.
    const char* path = "smoke-encrypted.db";
    std::remove(path);
    auto exec = [](const char* file, const char* sql) {
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(file, &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
        sqlite3_close(handle);
        return rc;
    };
    bool encrypted =
        exec(path, "PRAGMA key='s3cret'; CREATE TABLE t(v); INSERT INTO t VALUES('x');") == SQLITE_OK &&
        exec(path, "PRAGMA key='s3cret'; SELECT count(*) FROM t;") == SQLITE_OK &&
        exec(path, "SELECT count(*) FROM t;") == SQLITE_NOTADB;
    std::remove(path);
    report("sqlcipher", ok && !cipher.empty() && encrypted,
           "cipher_version " + cipher + ", sqlite " + sqlite3_libversion() +
               (encrypted ? ", keyed file ok" : ""));
}

void check_runtime() {
    auto j = nlohmann::json::parse(R"({"caf\u00e9": [1, 2]})");
    bool ok = j.at("caf\xc3\xa9").size() == 2;
    boost::asio::io_context io;
    int posted = 0;
    boost::asio::post(io, [&] { ++posted; });
    std::thread worker([&] { io.run(); });
    worker.join();
    ok = ok && posted == 1;
    // A loopback connection, accepted asynchronously: the Winsock parts Beast's WebSocket client relies on.
    boost::asio::io_context net;
    boost::asio::ip::tcp::acceptor acceptor(net, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket server(net), client(net);
    bool accepted = false, connected = false;
    acceptor.async_accept(server, [&](const boost::system::error_code& ec) { accepted = !ec; });
    client.async_connect(acceptor.local_endpoint(),
                         [&](const boost::system::error_code& ec) { connected = !ec; });
    net.run();
    ok = ok && accepted && connected;
    report("c++", ok,
           "nlohmann_json " + std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
               std::to_string(NLOHMANN_JSON_VERSION_MINOR) +
               ", asio on a std::thread, loopback accept/connect");
}

TEST(Smoke, GMockMatchersWork) {
    EXPECT_THAT(std::string("windows"), ::testing::HasSubstr("dow"));
}

}  // namespace

int main(int argc, char** argv) {
    check_openssl();
    check_curl();
    check_pcre2();
    check_sodium();
    check_brotli();
    check_libzip();
    check_sqlcipher();
    check_runtime();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(brief) = true;
    bool tests_ok = RUN_ALL_TESTS() == 0;
    report("gtest", tests_ok, "one TEST with a gmock matcher");
    std::printf("smoke: %d failed\n", failures);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
