#include "lumi/db/client_invocations.hpp"

#include "lumi/crypto/bytes.hpp"
#include "lumi/platform/environment.hpp"

#include <algorithm>
#include <stdexcept>

namespace lumi::db {

namespace {

void AddIfSet(std::vector<std::string>& args, const char* option, const std::optional<std::string>& value) {
    if (value && !value->empty()) args.push_back(option + *value);
}

}  // namespace

ClientInvocation::~ClientInvocation() {
    for (auto& [name, value] : environment)
        if (value) crypto::SecureZero(value->data(), value->size());
}

std::chrono::milliseconds ServerStatementTimeout(std::chrono::milliseconds engineLimit) {
    using namespace std::chrono_literals;
    return std::max(engineLimit - 2000ms, std::chrono::milliseconds(1000ms));
}

std::optional<std::string> PgSearchPathOption(const std::vector<std::string>& schemas) {
    std::string list;
    for (const auto& schema : schemas) {
        if (schema.empty()) return std::nullopt;
        if (!list.empty()) list += ',';
        list += '"';
        for (const char c : schema) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) return std::nullopt;
            list += c;
            if (c == '"') list += '"';
        }
        list += '"';
    }
    // The server splits PGOPTIONS at blanks and drops the backslash before any character; escaping every
    // character but letters, digits and "_" leaves nothing for it to split or read otherwise.
    std::string word = "-c search_path=";
    for (const char c : list) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) word += '\\';
        word += c;
    }
    return word;
}

ClientInvocation PsqlInvocation(const std::filesystem::path& psql, const Cred& cred, const std::string& sql,
                                const SessionLimits& limits) {
    ClientInvocation run;
    run.program = psql;
    // -X: no start-up file; -w: never wait for a password prompt; CSV keeps every value intact. The
    // connection fields go in the environment: psql would read a database name holding "=" as a whole
    // connection string (options included).
    run.args = {"-X", "-w"};
    for (const char* arg : {"--csv", "-P", "footer=off", "-v", "ON_ERROR_STOP=1", "-c"})
        run.args.emplace_back(arg);
    run.args.push_back(sql);
    if (cred.Host && !cred.Host->empty()) run.environment["PGHOST"] = *cred.Host;
    if (cred.Port) run.environment["PGPORT"] = std::to_string(*cred.Port);
    if (cred.Database && !cred.Database->empty()) run.environment["PGDATABASE"] = *cred.Database;
    if (cred.User && !cred.User->empty()) run.environment["PGUSER"] = *cred.User;
    run.environment["PGPASSWORD"] = cred.Password.value_or("");
    std::string options = "-c default_transaction_read_only=on -c statement_timeout=" +
                          std::to_string(limits.statementTimeout.count());
    if (!limits.searchPath.empty()) {
        const auto searchPath = PgSearchPathOption(limits.searchPath);
        if (!searchPath) throw std::invalid_argument("schema name cannot be passed as a search path");
        options += ' ' + *searchPath;
    }
    run.environment["PGOPTIONS"] = std::move(options);
    run.environment["PGCLIENTENCODING"] = "UTF8";
    run.environment["PSQLRC"] = std::nullopt;
    run.format = OutputFormat::Csv;
    return run;
}

ClientInvocation MysqlInvocation(const std::filesystem::path& mysql, const Cred& cred, const std::string& sql,
                                 const SessionLimits& limits) {
    ClientInvocation run;
    run.program = mysql;
    // --no-defaults (which must come first): no option file can change the output; batch mode without --raw
    // escapes tabs, line breaks and backslashes inside values. Fields as --name=value: never an option.
    run.args = {"--no-defaults"};
    AddIfSet(run.args, "--host=", cred.Host);
    if (cred.Port) run.args.push_back("--port=" + std::to_string(*cred.Port));
    AddIfSet(run.args, "--user=", cred.User);
    AddIfSet(run.args, "--database=", cred.Database);
    // The statement limit is the session's own, under the name the server kind knows: MariaDB runs /*M!
    // comments and skips /*!5xxxx ones (MySQL 5.7 features), MySQL runs /*!50708 and skips /*M! as a plain
    // comment. The user variable keeps the statement whole on a server that takes neither.
    const auto ms = limits.statementTimeout.count();
    const std::string seconds = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    const std::string init =
        "--init-command=SET SESSION TRANSACTION READ ONLY; SET @lumi_statement_ms=" + std::to_string(ms) +
        " /*M!100101 , SESSION max_statement_time=" + seconds +
        " */ /*!50708 , SESSION MAX_EXECUTION_TIME=" + std::to_string(ms) + " */";
    // --binary-mode: the client runs none of its own backslash commands ("\!" would start a shell command),
    // whatever the statement holds.
    for (const char* arg : {"--batch", "--quick", "--binary-mode", "--default-character-set=utf8mb4"})
        run.args.emplace_back(arg);
    run.args.push_back(init);
    run.args.emplace_back("-e");
    run.args.push_back(sql);
    run.environment["MYSQL_PWD"] = cred.Password.value_or("");
    run.format = OutputFormat::TabEscaped;
    return run;
}

ClientInvocation DuckdbInvocation(const std::filesystem::path& duckdb, const Cred& cred,
                                  const std::string& sql) {
    ClientInvocation run;
    run.program = duckdb;
    // The database file itself is opened read-only; the script sets every output setting the parser relies
    // on, whatever a start-up file set before it.
    std::string script;
    if (cred.FilePath && !cred.FilePath->empty()) {
        const std::string file =
            platform::PathToUtf8(std::filesystem::absolute(platform::PathFromUtf8(*cred.FilePath)));
        run.args = {"-readonly", file};
        std::string path;
        for (const char c : file) {
            path.push_back(c);
            if (c == '\'') path.push_back('\'');
        }
        script += "ATTACH '" + path + "' AS db (READ_ONLY);\n";
    }
    // After the ATTACH, which safe mode refuses; the locked configuration keeps the statement from
    // turning any of it back on.
    script += ".safe_mode\n";
    script += "SET enable_external_access=false;\n";
    script += "SET autoinstall_known_extensions=false;\n";
    script += "SET autoload_known_extensions=false;\n";
    script += "SET lock_configuration=true;\n";
    script += ".mode csv\n";
    script += ".headers on\n";
    script += ".nullvalue \"\"\n";
    script += sql;
    if (sql.empty() || sql.back() != ';') script += ';';
    script += '\n';
    run.input = std::move(script);
    run.format = OutputFormat::Csv;
    return run;
}

}  // namespace lumi::db
