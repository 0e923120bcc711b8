#pragma once

#include "lumi/db/sql_guard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumi::db::detail {

// A quoted name, and the stand-in the stripped text holds for it.
struct QuotedName {
    std::size_t at = 0;  // where the stand-in starts in the stripped text
    std::size_t size = 0;
    std::string name;  // as the server reads it: the doubled closing quote undone
    // MySQL's "…": a string, or a name on a server with ANSI_QUOTES; which one the guard cannot tell.
    bool maybeString = false;
};

// A statement as one server reads it: StripCommentsAndStrings's text, and the quoted names in it in order.
struct Reading {
    std::string text;
    std::vector<QuotedName> names;
};

std::optional<Reading> Read(std::string_view sql, SqlDialect dialect);
// The text as a PostgreSQL server with standard_conforming_strings off reads it: a backslash escapes in every
// string, as in E'…'. Such servers still exist, and the guard cannot tell which one it faces.
std::optional<Reading> ReadWithBackslashStrings(std::string_view sql);

enum class WordKind { Plain, Quoted, MaybeQuoted };

// A token of Tokenize, except that a quoted name is one word holding the name the server reads.
struct Word {
    std::string text;
    WordKind kind = WordKind::Plain;
};

std::vector<Word> Words(const Reading& reading);

// The bytes Tokenize keeps together.
inline bool IsTokenByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80 || c == '_' || c == '.' || c == '$' || c == '@' || c == '#';
}

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

inline GuardResult Refuse(std::string reason) {
    return {false, std::move(reason), {}};
}

// An audit shape of at most 124 bytes, cut before a UTF-8 character rather than inside one.
std::string BoundedShape(std::string shape);

}  // namespace lumi::db::detail
