#pragma once

#include "lumi/db/cred.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::db {

// How a SQL Server connection is opened: encryption required with the server's certificate taken without
// chain validation, no connection retry, and the time-outs and application name of its use. Holds the
// password, which is wiped when the settings die.
struct MssqlSettings {
    std::string server = "localhost";
    std::optional<std::int32_t> port;
    std::string user;
    std::string password;
    // Unset: the login's default database.
    std::optional<std::string> database;
    std::string applicationName;
    std::chrono::seconds loginTimeout{10};
    std::chrono::seconds commandTimeout{30};

    MssqlSettings() = default;
    MssqlSettings(const MssqlSettings&) = default;
    MssqlSettings& operator=(const MssqlSettings&) = default;
    ~MssqlSettings();
};

// A query's settings (application "lumivern-launcher", catalog only when the credential names one).
MssqlSettings MssqlQuerySettings(const Cred& cred);
// The settings of discovery's and the mirror's long reads: command time-out 120 s, application
// "lumivern-launcher-mirror", the catalog always named (empty when the credential has none).
MssqlSettings BuildMssqlCsb(const Cred& cred);

// The ODBC connection string for `driver` (an installed driver's name): the keywords of Microsoft's
// drivers, or of FreeTDS's when the name says FreeTDS. Every value is braced where the syntax needs it, so
// no value can add a keyword; one that cannot be carried whole throws std::invalid_argument.
std::string OdbcConnectionString(const MssqlSettings& settings, std::string_view driver);

enum class BraceStyle {
    Odbc,     // "}" inside braces doubled, as ODBC defines it
    FreeTds,  // FreeTDS's reading: no doubling, and no value can hold "};"
};

// A connection-string value: as it is when plain, else in braces. Throws std::invalid_argument for a value
// the driver's reading cannot carry whole.
std::string OdbcValue(std::string_view value, BraceStyle style = BraceStyle::Odbc);

}  // namespace lumi::db
