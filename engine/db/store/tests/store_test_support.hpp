#pragma once

#include "lumi/crypto/bytes.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumi::db::testing {

// A store key whose bytes start at `seed` and count up; different seeds give different keys.
inline crypto::SecretBytes TestKey(std::uint8_t seed) {
    crypto::SecretBytes key(LvSqliteDriver::KeySize);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

inline Cell Int(std::int64_t value) {
    return Cell(value);
}

// Store files in a folder of the sandbox that does not exist yet: opening makes it.
class LvSqliteDriverTest : public lumi::testing::UserSandbox {
  protected:
    std::filesystem::path StorePath(const std::string& name = "main.db") const {
        return root() / "stores" / name;
    }
    LvSqliteConnection OpenStore(const std::string& name = "main.db", std::uint8_t seed = 1) const {
        return LvSqliteDriver::Open(StorePath(name), TestKey(seed));
    }
};

}  // namespace lumi::db::testing
