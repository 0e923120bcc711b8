#include "guard_detail.hpp"

#include <cctype>

namespace lumi::db {

namespace {

constexpr std::string_view kPlaceholder = " 'x' ";
constexpr auto npos = std::string_view::npos;

bool IsWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// What both the mysql client and the server take for a blank after "--".
bool IsMySqlBlank(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

struct Reader {
    std::string_view sql;
    SqlDialect dialect;
    bool backslashStrings;  // PostgreSQL with standard_conforming_strings off
    std::string out;
    std::size_t i = 0;
    std::vector<detail::QuotedName> names{};
    bool closed = false;  // whether the last quoted run read had its closing character
    // MySQL: the executable comment (or optimizer hint) being read as code, and where a server that takes it
    // for a plain comment would end it.
    bool inExecutable = false;
    std::size_t executableEnd = npos;

    char At(std::size_t k) const { return k < sql.size() ? sql[k] : '\0'; }

    // A "--" or "#" comment, to the line end as the server reads it. False when the line end is not the same
    // for every reader of the text.
    bool SkipLineComment() {
        std::size_t k = i;
        for (; k < sql.size() && sql[k] != '\n'; ++k) {
            if (sql[k] != '\r') continue;
            if (dialect == SqlDialect::Postgres) break;  // its comment ends at a lone CR too
            if (dialect == SqlDialect::MySql || dialect == SqlDialect::Sqlite) continue;
            if (At(k + 1) != '\n') return false;  // a lone CR: not known to end the comment or not
        }
        i = k;
        out.push_back(' ');
        return true;
    }

    // A "/* */" comment opened at i. PostgreSQL and SQL Server nest them; MySQL and SQLite end at the first
    // "*/"; where it is not known, a comment opened inside another cannot be read.
    bool SkipBlockComment() {
        const bool nests = dialect == SqlDialect::Postgres || dialect == SqlDialect::SqlServer;
        const bool unsure = dialect == SqlDialect::DuckDb || dialect == SqlDialect::Generic;
        int depth = 0;
        std::size_t k = i + 2;
        for (; k + 1 < sql.size(); ++k) {
            if (sql[k] == '*' && sql[k + 1] == '/') {
                if (depth == 0) {
                    i = k + 2;
                    out.push_back(' ');
                    return true;
                }
                --depth;
                ++k;
            } else if (sql[k] == '/' && sql[k + 1] == '*' && (nests || unsure)) {
                if (unsure) return false;
                ++depth;
                ++k;
            }
        }
        i = sql.size();
        out.push_back(' ');
        return true;
    }

    // MySQL's "/*!", "/*M!" and "/*+" at i: read as code, since a server may run it. A server of another
    // version (or MariaDB facing a MySQL version number) takes it for a comment ending at the first "*/", so
    // the code reading must end exactly there too.
    bool OpenExecutable() {
        if (inExecutable) return false;
        const char mark = At(i + 2);
        i += mark == 'M' ? 4u : 3u;
        if (mark != '+') {
            while (i < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i])))
                ++i;
        }
        executableEnd = sql.find("*/", i);
        // The comment reading of MariaDB admits one comment inside; the code reading ends the inner one
        // first.
        if (executableEnd == npos || sql.substr(i, executableEnd - i).find("/*") != npos) return false;
        inExecutable = true;
        out.push_back(' ');
        return true;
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
        closed = k < sql.size();
        i = closed ? k + 1 : sql.size();
        return true;
    }

    // The text of the quoted run from `start` to i, as the server reads it: without its quotes, and with a
    // doubled `close` standing for one where `doubled`.
    std::string Unquoted(std::size_t start, char close, bool doubled) const {
        const std::size_t stop = closed ? i - 1 : i;
        std::string name;
        for (std::size_t m = start + 1; m < stop; ++m) {
            name.push_back(sql[m]);
            if (doubled && sql[m] == close && m + 1 < stop && sql[m + 1] == close) ++m;
        }
        return name;
    }

    // PostgreSQL's U&'…' and U&"…" (no blank may come between): Unicode escapes spell any name in them,
    // U&"\0070g_sleep" is pg_sleep.
    bool UnicodeEscapesAhead() const {
        return i >= 2 && sql[i - 1] == '&' && (sql[i - 2] == 'u' || sql[i - 2] == 'U');
    }

    // PostgreSQL's $tag$ … $tag$: true when one starts at i (and was skipped). A tag is a letter, "_" or a
    // byte above 0x7F, then those or digits.
    bool SkipDollarQuoted() {
        if (i > 0 && IsWordByte(sql[i - 1])) return false;
        std::size_t k = i + 1;
        while (k < sql.size() && sql[k] != '$' &&
               (std::isalnum(static_cast<unsigned char>(sql[k])) || sql[k] == '_' ||
                static_cast<unsigned char>(sql[k]) >= 0x80))
            ++k;
        if (k >= sql.size() || sql[k] != '$') return false;
        if (k > i + 1 && std::isdigit(static_cast<unsigned char>(sql[i + 1])))
            return false;  // $1: a parameter
        const std::string_view tag = sql.substr(i, k - i + 1);
        const auto end = sql.find(tag, k + 1);
        i = end == npos ? sql.size() : end + tag.size();
        return true;
    }

    bool QuotesAName(char quote) const {
        switch (dialect) {
            case SqlDialect::Postgres:
            case SqlDialect::DuckDb:
            case SqlDialect::SqlServer:
                return quote == '"';
            case SqlDialect::MySql:
                return quote == '`';
            case SqlDialect::Sqlite:
                return quote == '"' || quote == '`';
            case SqlDialect::Generic:
                break;
        }
        return false;
    }

    bool EscapeStringAhead() const {
        return !out.empty() && (out.back() == 'E' || out.back() == 'e') &&
               (out.size() < 2 || !IsWordByte(out[out.size() - 2]));
    }

    std::optional<detail::Reading> Read() {
        // A NUL ends the text early for a client that takes C strings, or a line early for a line reader.
        if (sql.find('\0') != npos) return std::nullopt;
        out.reserve(sql.size());
        const bool mysql = dialect == SqlDialect::MySql;
        const bool generic = dialect == SqlDialect::Generic;
        const bool postgresLike = dialect == SqlDialect::Postgres || dialect == SqlDialect::DuckDb;
        while (i < sql.size()) {
            // Code that ran past where the comment reading of an executable comment ends.
            if (inExecutable && i > executableEnd) return std::nullopt;
            const char c = sql[i];
            const char next = At(i + 1);
            if (c == '-' && next == '-') {
                // MariaDB/MySQL read "--" as a comment only before a blank or control character; the mysql
                // client only before a blank, and runs its own commands on a line it does not take for one.
                const auto after = static_cast<unsigned char>(At(i + 2));
                if (!mysql || i + 2 >= sql.size() || IsMySqlBlank(after)) {
                    if (!SkipLineComment()) return std::nullopt;
                    continue;
                }
                if (after < ' ' || after == 0x7F) return std::nullopt;
            } else if (c == '#' && (mysql || generic)) {
                if (!SkipLineComment()) return std::nullopt;
                continue;
            } else if (c == '/' && next == '*') {
                const char mark = At(i + 2);
                if (mysql && (mark == '!' || mark == '+' || (mark == 'M' && At(i + 3) == '!'))) {
                    if (!OpenExecutable()) return std::nullopt;
                    continue;
                }
                if (!SkipBlockComment()) return std::nullopt;
                continue;
            } else if (mysql && c == '*' && next == '/') {
                // The end of an executable comment (elsewhere "*/" is two operators, harmless to blank).
                if (inExecutable) {
                    if (i != executableEnd) return std::nullopt;
                    inExecutable = false;
                }
                i += 2;
                out.push_back(' ');
                continue;
            } else if (mysql && c == '\\') {
                // Outside quotes the mysql client reads a backslash as one of its own commands: \! runs a
                // shell command, \g ends the statement, \. reads a file.
                return std::nullopt;
            } else if (c == '\'' || c == '"' || c == '`') {
                // The product never writes them; the guard does not decode them.
                if (postgresLike && c != '`' && UnicodeEscapesAhead()) return std::nullopt;
                bool backslash = false;
                bool ambiguous = false;
                if (generic) {
                    backslash = true;
                } else if (mysql) {
                    ambiguous = c != '`';
                } else if (postgresLike && c == '\'' &&
                           ((backslashStrings && dialect == SqlDialect::Postgres) || EscapeStringAhead())) {
                    backslash = true;  // E'…' escape strings
                }
                const std::size_t start = i;
                if (!SkipQuoted(c, backslash, ambiguous)) return std::nullopt;
                const std::size_t at = out.size();
                if (QuotesAName(c)) {
                    // A quoted name is checked as the name it is: "pg_sleep"(5) calls pg_sleep. Its words
                    // stand in the text.
                    out.push_back(' ');
                    for (std::size_t m = start + 1; m < i; ++m)
                        out.push_back(IsWordByte(sql[m]) ? sql[m] : ' ');
                    out.push_back(' ');
                    names.push_back({at, out.size() - at, Unquoted(start, c, true), false});
                } else {
                    out += kPlaceholder;
                    // Under ANSI_QUOTES "sleep"(5) calls SLEEP.
                    if (mysql && c == '"')
                        names.push_back({at, kPlaceholder.size(), Unquoted(start, c, true), true});
                }
                continue;
            } else if (c == '[' && (dialect == SqlDialect::SqlServer || dialect == SqlDialect::Sqlite)) {
                // A bracketed name, checked as the name it is; nothing inside it can open a string or a
                // comment.
                const std::size_t start = i;
                std::size_t k = i + 1;
                for (; k < sql.size(); ++k) {
                    if (sql[k] == ']') {
                        if (dialect == SqlDialect::SqlServer && At(k + 1) == ']') {
                            ++k;
                            continue;
                        }
                        break;
                    }
                }
                closed = k < sql.size();
                const std::size_t end = closed ? k + 1 : sql.size();
                const std::size_t at = out.size();
                for (std::size_t m = start; m < end; ++m) {
                    const char b = sql[m];
                    const bool opens = b == '\'' || b == '"' || b == '`' || b == '#' || b == '-' ||
                                       b == '/' || b == '*' || b == '$';
                    out.push_back(opens ? ' ' : b);
                }
                i = end;
                names.push_back(
                    {at, end - start, Unquoted(start, ']', dialect == SqlDialect::SqlServer), false});
                continue;
            } else if (c == '$' && postgresLike) {
                if (SkipDollarQuoted()) {
                    out += kPlaceholder;
                    continue;
                }
            }
            out.push_back(c);
            ++i;
        }
        if (inExecutable) return std::nullopt;
        return detail::Reading{std::move(out), std::move(names)};
    }
};

}  // namespace

std::optional<detail::Reading> detail::Read(std::string_view sql, SqlDialect dialect) {
    return Reader{sql, dialect, false, {}}.Read();
}

std::optional<detail::Reading> detail::ReadWithBackslashStrings(std::string_view sql) {
    return Reader{sql, SqlDialect::Postgres, true, {}}.Read();
}

std::optional<std::string> SqlGuard::StripCommentsAndStrings(std::string_view sql, SqlDialect dialect) {
    auto reading = detail::Read(sql, dialect);
    if (!reading) return std::nullopt;
    return std::move(reading->text);
}

std::vector<detail::Word> detail::Words(const Reading& reading) {
    std::vector<Word> words;
    const std::string& text = reading.text;
    auto name = reading.names.begin();
    for (std::size_t i = 0; i < text.size();) {
        if (name != reading.names.end() && i == name->at) {
            words.push_back({name->name, name->maybeString ? WordKind::MaybeQuoted : WordKind::Quoted});
            i += name->size;
            ++name;
            continue;
        }
        const std::size_t stop = name != reading.names.end() ? name->at : text.size();
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        } else if (IsTokenByte(text[i])) {
            const std::size_t start = i;
            while (i < stop && IsTokenByte(text[i]))
                ++i;
            words.push_back({text.substr(start, i - start), WordKind::Plain});
        } else {
            words.push_back({std::string(1, text[i]), WordKind::Plain});
            ++i;
        }
    }
    return words;
}

}  // namespace lumi::db
