#include "lumi/db/client_invocations.hpp"

#include "lumi/crypto/bytes.hpp"

namespace lumi::db {

namespace {

void AddIfSet(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value) {
    if (value && !value->empty()) {
        args.emplace_back(flag);
        args.push_back(*value);
    }
}

void AddPortIfSet(std::vector<std::string>& args, const char* flag, const std::optional<std::int32_t>& port) {
    if (port) {
        args.emplace_back(flag);
        args.push_back(std::to_string(*port));
    }
}

}  // namespace

ClientInvocation::~ClientInvocation() {
    for (auto& [name, value] : environment)
        if (value) crypto::SecureZero(value->data(), value->size());
}

ClientInvocation PsqlInvocation(const std::filesystem::path& psql, const Cred& cred, const std::string& sql) {
    ClientInvocation run;
    run.program = psql;
    // -X: no start-up file; -w: never wait for a password prompt; CSV keeps every value intact.
    run.args = {"-X", "-w"};
    AddIfSet(run.args, "-h", cred.Host);
    AddPortIfSet(run.args, "-p", cred.Port);
    AddIfSet(run.args, "-d", cred.Database);
    AddIfSet(run.args, "-U", cred.User);
    for (const char* arg : {"--csv", "-P", "footer=off", "-v", "ON_ERROR_STOP=1", "-c"})
        run.args.emplace_back(arg);
    run.args.push_back(sql);
    run.environment["PGPASSWORD"] = cred.Password.value_or("");
    run.environment["PGOPTIONS"] = "-c default_transaction_read_only=on";
    run.environment["PGCLIENTENCODING"] = "UTF8";
    run.environment["PSQLRC"] = std::nullopt;
    run.format = OutputFormat::Csv;
    return run;
}

ClientInvocation MysqlInvocation(const std::filesystem::path& mysql, const Cred& cred,
                                 const std::string& sql) {
    ClientInvocation run;
    run.program = mysql;
    // --no-defaults (which must come first): no option file can change the output; batch mode without --raw
    // escapes tabs, line breaks and backslashes inside values.
    run.args = {"--no-defaults"};
    AddIfSet(run.args, "-h", cred.Host);
    AddPortIfSet(run.args, "-P", cred.Port);
    AddIfSet(run.args, "-u", cred.User);
    AddIfSet(run.args, "-D", cred.Database);
    // --binary-mode: the client runs none of its own backslash commands ("\!" would start a shell command),
    // whatever the statement holds.
    for (const char* arg : {"--batch", "--quick", "--binary-mode", "--default-character-set=utf8mb4",
                            "--init-command=SET SESSION TRANSACTION READ ONLY", "-e"})
        run.args.emplace_back(arg);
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
        run.args = {"-readonly", *cred.FilePath};
        std::string path;
        for (const char c : *cred.FilePath) {
            path.push_back(c);
            if (c == '\'') path.push_back('\'');
        }
        script += "ATTACH '" + path + "' AS db (READ_ONLY);\n";
    }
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
