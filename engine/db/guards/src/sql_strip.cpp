#include "lumi/db/sql_guard.hpp"

#include <cctype>

namespace lumi::db {

namespace {

constexpr std::string_view kPlaceholder = " 'x' ";

bool IsWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

struct Reader {
    std::string_view sql;
    SqlDialect dialect;
    std::string out;
    std::size_t i = 0;

    char At(std::size_t k) const { return k < sql.size() ? sql[k] : '\0'; }

    void SkipToLineEnd() {
        const auto end = sql.find('\n', i);
        i = end == std::string_view::npos ? sql.size() : end;
        out.push_back(' ');
    }

    // A quoted run opened at i by `open` and closed by `close`; a doubled `close` stands for itself and, with
    // `backslash`, a backslash escapes the next character. False when it cannot be read the same way by
    // every setting of the server (MariaDB's NO_BACKSLASH_ESCAPES).
    bool SkipQuoted(char close, bool backslash, bool ambiguousBackslash) {
        std::size_t k = i + 1;
        for (; k < sql.size(); ++k) {
            if (sql[k] == '\\' && (backslash || ambiguousBackslash)) {
                std::size_t run = 0;
                while (k + run < sql.size() && sql[k + run] == '\\')
                    ++run;
                if (ambiguousBackslash && run % 2 == 1 && At(k + run) == close) return false;
                if (backslash) {
                    k += run - 1;
                    if (run % 2 == 1) ++k;  // the odd one escapes the character after the run
                    continue;
                }
                k += run - 1;
                continue;
            }
            if (sql[k] == close) {
                if (At(k + 1) == close) {
                    ++k;
                    continue;
                }
                break;
            }
        }
        i = k < sql.size() ? k + 1 : sql.size();
        return true;
    }

    // PostgreSQL's $tag$ … $tag$: true when one starts at i (and was skipped).
    bool SkipDollarQuoted() {
        if (i > 0 && IsWordByte(sql[i - 1])) return false;
        std::size_t k = i + 1;
        while (k < sql.size() && sql[k] != '$' &&
               (std::isalnum(static_cast<unsigned char>(sql[k])) || sql[k] == '_'))
            ++k;
        if (k >= sql.size() || sql[k] != '$') return false;
        if (k > i + 1 && std::isdigit(static_cast<unsigned char>(sql[i + 1])))
            return false;  // $1: a parameter
        const std::string_view tag = sql.substr(i, k - i + 1);
        const auto end = sql.find(tag, k + 1);
        i = end == std::string_view::npos ? sql.size() : end + tag.size();
        return true;
    }
};

}  // namespace

std::optional<std::string> SqlGuard::StripCommentsAndStrings(std::string_view sql, SqlDialect dialect) {
    Reader r{sql, dialect, {}};
    r.out.reserve(sql.size());
    const bool mysql = dialect == SqlDialect::MySql;
    const bool generic = dialect == SqlDialect::Generic;
    const bool postgresLike = dialect == SqlDialect::Postgres || dialect == SqlDialect::DuckDb;
    while (r.i < sql.size()) {
        const char c = sql[r.i];
        const char next = r.At(r.i + 1);
        if (c == '-' && next == '-') {
            // MariaDB/MySQL read "--" as a comment only before a blank or control character.
            const auto after = static_cast<unsigned char>(r.At(r.i + 2));
            if (!mysql || r.i + 2 >= sql.size() || after <= ' ') {
                r.SkipToLineEnd();
                continue;
            }
        } else if (c == '#' && (mysql || generic)) {
            r.SkipToLineEnd();
            continue;
        } else if (c == '/' && next == '*') {
            if (mysql && (r.At(r.i + 2) == '!' || (r.At(r.i + 2) == 'M' && r.At(r.i + 3) == '!'))) {
                // Executable comment: MariaDB/MySQL run what it holds, so it is read as code.
                r.i += r.At(r.i + 2) == '!' ? 3u : 4u;
                while (r.i < sql.size() && std::isdigit(static_cast<unsigned char>(sql[r.i])))
                    ++r.i;
                r.out.push_back(' ');
                continue;
            }
            const auto end = sql.find("*/", r.i + 2);
            r.i = end == std::string_view::npos ? sql.size() : end + 2;
            r.out.push_back(' ');
            continue;
        } else if (mysql && c == '*' && next == '/') {
            // The end of an executable comment (elsewhere "*/" is two operators, harmless to blank).
            r.i += 2;
            r.out.push_back(' ');
            continue;
        } else if (c == '\'' || c == '"' || c == '`') {
            bool backslash = false;
            bool ambiguous = false;
            if (generic) {
                backslash = true;
            } else if (mysql) {
                ambiguous = c != '`';
            } else if (postgresLike && c == '\'' && !r.out.empty() &&
                       (r.out.back() == 'E' || r.out.back() == 'e') &&
                       (r.out.size() < 2 || !IsWordByte(r.out[r.out.size() - 2]))) {
                backslash = true;  // E'…' escape strings
            }
            if (!r.SkipQuoted(c, backslash, ambiguous)) return std::nullopt;
            r.out += kPlaceholder;
            continue;
        } else if (c == '[' && (dialect == SqlDialect::SqlServer || dialect == SqlDialect::Sqlite)) {
            // A bracketed name: its text stays for the scan (a banned word in it still counts), but nothing
            // inside it can open a string or a comment.
            const std::size_t start = r.i;
            std::size_t k = r.i + 1;
            for (; k < sql.size(); ++k) {
                if (sql[k] == ']') {
                    if (dialect == SqlDialect::SqlServer && r.At(k + 1) == ']') {
                        ++k;
                        continue;
                    }
                    break;
                }
            }
            const std::size_t end = k < sql.size() ? k + 1 : sql.size();
            for (std::size_t m = start; m < end; ++m) {
                const char b = sql[m];
                const bool opens = b == '\'' || b == '"' || b == '`' || b == '#' || b == '-' || b == '/' ||
                                   b == '*' || b == '$';
                r.out.push_back(opens ? ' ' : b);
            }
            r.i = end;
            continue;
        } else if (c == '$' && postgresLike) {
            if (r.SkipDollarQuoted()) {
                r.out += kPlaceholder;
                continue;
            }
        }
        r.out.push_back(c);
        ++r.i;
    }
    return std::move(r.out);
}

}  // namespace lumi::db
