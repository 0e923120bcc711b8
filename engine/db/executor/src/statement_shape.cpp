#include "lumi/db/statement_shape.hpp"

#include "lumi/text/strings.hpp"

#include <cctype>
#include <string>

namespace lumi::db {

namespace {

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The index just past a quoted run that opens at `i` and closes with `close`; a doubled closing character
// (and, with `backslash`, a backslash) keeps the run going.
std::size_t SkipQuoted(std::string_view sql, std::size_t i, char close, bool backslash) {
    for (++i; i < sql.size(); ++i) {
        if (backslash && sql[i] == '\\') {
            ++i;
        } else if (sql[i] == close) {
            if (i + 1 < sql.size() && sql[i + 1] == close)
                ++i;
            else
                return i + 1;
        }
    }
    return sql.size();
}

}  // namespace

bool OrdersRowsAtTopLevel(std::string_view sql) {
    int depth = 0;
    std::string previous;
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            i = sql.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (c == '#') {
            i = sql.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const auto end = sql.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 2;
        } else if (c == '\'') {
            i = SkipQuoted(sql, i, '\'', true);
        } else if (c == '"' || c == '`') {
            i = SkipQuoted(sql, i, c, false);
        } else if (c == '[') {
            i = SkipQuoted(sql, i, ']', false);
        } else if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            --depth;
            ++i;
        } else if (IsWordChar(c)) {
            const std::size_t start = i;
            while (i < sql.size() && IsWordChar(sql[i]))
                ++i;
            std::string word = text::ToLowerAscii(sql.substr(start, i - start));
            if (depth == 0 && word == "by" && previous == "order") return true;
            previous = std::move(word);
        } else {
            ++i;
        }
    }
    return false;
}

}  // namespace lumi::db
