#include "lumi/db/mssql_settings.hpp"
#include "lumi/crypto/bytes.hpp"
#include "lumi/text/strings.hpp"

#include <stdexcept>

namespace lumi::db {

namespace {

MssqlSettings FromCred(const Cred& cred) {
    MssqlSettings settings;
    if (cred.Host && !cred.Host->empty()) settings.server = *cred.Host;
    settings.port = cred.Port;
    settings.user = cred.User.value_or("");
    settings.password = cred.Password.value_or("");
    return settings;
}

bool IsFreeTds(std::string_view driver) {
    const std::string lowered = text::ToLowerAscii(driver);
    return lowered.find("freetds") != std::string::npos || lowered.find("libtdsodbc") != std::string::npos;
}

}  // namespace

MssqlSettings::~MssqlSettings() {
    crypto::SecureZero(password.data(), password.size());
}

MssqlSettings MssqlQuerySettings(const Cred& cred) {
    MssqlSettings settings = FromCred(cred);
    if (cred.Database && !cred.Database->empty()) settings.database = *cred.Database;
    settings.applicationName = "lumivern-launcher";
    settings.commandTimeout = std::chrono::seconds(30);
    return settings;
}

MssqlSettings BuildMssqlCsb(const Cred& cred) {
    MssqlSettings settings = FromCred(cred);
    settings.database = cred.Database.value_or("");
    settings.applicationName = "lumivern-launcher-mirror";
    settings.commandTimeout = std::chrono::seconds(120);
    return settings;
}

std::string OdbcValue(std::string_view value, BraceStyle style) {
    const bool plain = value.find_first_of(";{}=") == std::string_view::npos && text::Trim(value) == value;
    if (plain) return std::string(value);
    if (style == BraceStyle::FreeTds) {
        // FreeTDS ends a braced value at the first "}" before ";" or the end and reads "}}" as it stands.
        if (value.find("};") != std::string_view::npos)
            throw std::invalid_argument(
                "a connection value holds \"};\", which this ODBC driver cannot take");
        return "{" + std::string(value) + "}";
    }
    std::string braced = "{";
    for (const char c : value) {
        braced.push_back(c);
        if (c == '}') braced.push_back('}');
    }
    braced.push_back('}');
    return braced;
}

std::string OdbcConnectionString(const MssqlSettings& settings, std::string_view driver) {
    // The driver's name is always braced: names hold blanks.
    std::string text = "Driver={";
    for (const char c : driver) {
        text.push_back(c);
        if (c == '}') text.push_back('}');
    }
    text += "};";
    const auto style = IsFreeTds(driver) ? BraceStyle::FreeTds : BraceStyle::Odbc;
    auto add = [&text, style](std::string_view key, std::string_view value) {
        text.append(key);
        text.push_back('=');
        text += OdbcValue(value, style);
        text.push_back(';');
    };
    if (IsFreeTds(driver)) {
        add("Server", settings.server);
        if (settings.port) add("Port", std::to_string(*settings.port));
        // TLS for the whole session; FreeTDS checks no certificate chain unless given a CA file.
        add("Encryption", "require");
        add("ClientCharset", "UTF-8");
        add("TDS_Version", "7.4");
        // FreeTDS bounds every wait on the server with this, the closing rollback and a cancel included; the
        // statement's own time-out covers only the statement.
        add("Timeout", std::to_string(settings.commandTimeout.count()));
    } else {
        add("Server", "tcp:" + settings.server + (settings.port ? "," + std::to_string(*settings.port) : ""));
        add("Encrypt", "yes");
        add("TrustServerCertificate", "yes");
        add("ConnectRetryCount", "0");
    }
    add("UID", settings.user);
    add("PWD", settings.password);
    add("APP", settings.applicationName);
    if (settings.database) add("Database", *settings.database);
    return text;
}

}  // namespace lumi::db
