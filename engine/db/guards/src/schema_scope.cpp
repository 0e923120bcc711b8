#include "guard_detail.hpp"
#include "lumi/db/scope_guards.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <array>
#include <cctype>

// The scope is checked where a statement can name data: a table position (the name after FROM, JOIN, APPLY or
// TABLE, after a comma in a FROM list, inside a parenthesis that stands there, and after ONLY or LATERAL),
// and a function call, which can read any table of its schema. There every schema-qualified name counts, an
// alias's name or not: "FROM sales.orders hr JOIN hr.salaries" reads hr. A dotted name anywhere else is a
// column of a table the statement names, so "o.amount" never counts and no alias has to be known.
namespace lumi::db {

namespace {

using detail::Contains;
using detail::Word;
using detail::WordKind;

// A name part, the dot between two, or anything else; "hr . salaries", "hr.salaries" and "\"hr\".salaries"
// give the same three.
struct Item {
    enum class Kind { Name, Dot, Other } kind;
    std::string text;
    bool quoted = false;
};

std::vector<Item> Items(const std::vector<Word>& words) {
    std::vector<Item> items;
    for (const Word& word : words) {
        if (word.kind != WordKind::Plain) {
            items.push_back({Item::Kind::Name, word.text, true});
        } else if (!detail::IsTokenByte(word.text[0])) {
            items.push_back({Item::Kind::Other, word.text});
        } else {
            std::size_t start = 0;
            for (std::size_t i = 0; i <= word.text.size(); ++i) {
                if (i < word.text.size() && word.text[i] != '.') continue;
                if (i > start) items.push_back({Item::Kind::Name, word.text.substr(start, i - start)});
                if (i < word.text.size()) items.push_back({Item::Kind::Dot, "."});
                start = i + 1;
            }
        }
    }
    return items;
}

bool IsOther(const std::vector<Item>& items, std::size_t at, std::string_view text) {
    return at < items.size() && items[at].kind == Item::Kind::Other && items[at].text == text;
}

// The unquoted word at `at`, lower-cased; empty for anything else.
std::string Keyword(const std::vector<Item>& items, std::size_t at) {
    if (at >= items.size() || items[at].kind != Item::Kind::Name || items[at].quoted) return {};
    return text::ToLowerAscii(items[at].text);
}

// The parts of the dotted name that starts at `at` ("a..b" has an empty middle part), and where it ends.
std::pair<std::vector<std::string>, std::size_t> NameAt(const std::vector<Item>& items, std::size_t at) {
    std::vector<std::string> parts;
    bool afterDot = false;
    std::size_t k = at;
    for (; k < items.size(); ++k) {
        if (items[k].kind == Item::Kind::Dot) {
            if (parts.empty() || afterDot) parts.emplace_back();
            afterDot = true;
        } else if (items[k].kind == Item::Kind::Name && (parts.empty() || afterDot)) {
            parts.push_back(items[k].text);
            afterDot = false;
        } else {
            break;
        }
    }
    if (afterDot) parts.emplace_back();
    return {std::move(parts), k};
}

// Words that end a FROM list at their own depth of parentheses. The first six are reserved everywhere; the
// others can be a table's alias somewhere ("FROM sales.orders qualify, hr.salaries" in PostgreSQL), and end
// the list only where no alias can stand, so that an alias never hides the table after it.
constexpr std::array<std::string_view, 6> kFromListEnds{"where", "group", "having",
                                                        "order", "union", "select"};
constexpr std::array<std::string_view, 9> kFromListEndsUnlessAlias{
    "limit", "offset", "fetch", "intersect", "except", "minus", "window", "qualify", "values"};

// Functions whose parentheses hold a FROM of their own: EXTRACT(YEAR FROM o.placed).
constexpr std::array<std::string_view, 5> kFromInArguments{"extract", "substring", "substr", "trim",
                                                           "overlay"};

// SQL Server's full-text functions take a table as their first argument.
constexpr std::array<std::string_view, 2> kTableArguments{"containstable", "freetexttable"};

// The xml type's methods, called on a column: x.value('…', 'int').
constexpr std::array<std::string_view, 4> kSqlServerXmlMethods{"value", "query", "exist", "nodes"};

class Scan {
  public:
    Scan(std::vector<Item> items, SqlDialect dialect, const std::vector<std::string>& allow)
        : _items(std::move(items)), _dialect(dialect), _allow(allow) {}

    std::optional<std::string> Run() {
        const std::string first = Keyword(_items, 0);
        // MySQL's DESCRIBE t and EXPLAIN t describe a table.
        _tableNext = first == "describe" || first == "desc" || first == "explain";
        _show = first == "show" && _dialect == SqlDialect::MySql;
        for (std::size_t i = 0; i < std::min<std::size_t>(_items.size(), 4); ++i) {
            const std::string word = Keyword(_items, i);
            if (word == "columns" || word == "fields" || word == "index" || word == "indexes" ||
                word == "keys")
                _showTableFirst = _show;
        }
        for (std::size_t k = _tableNext ? 1 : 0; k < _items.size();) {
            if (_items[k].kind == Item::Kind::Other) {
                Punctuation(k);
                ++k;
                continue;
            }
            if (ActOnKeyword(k)) {
                ++k;
                continue;
            }
            auto [parts, end] = NameAt(_items, k);
            const bool call = IsOther(_items, end, "(");
            std::optional<std::string> found;
            if (_databaseNext && parts.size() == 1) {
                found = Outside(parts[0]);
            } else if (_tableNext || _databaseNext || _show) {
                found = OutsideQualified(parts, false);
            } else if (call) {
                found = OutsideQualified(parts, true);
            }
            if (found) return found;
            _tableNext = _databaseNext = false;
            _previous = parts.empty() ? std::string() : text::ToLowerAscii(parts.back());
            k = end;
        }
        return std::nullopt;
    }

  private:
    struct Depth {
        bool fromList = false;      // a comma here starts another table
        bool query = false;         // a SELECT has begun here
        bool argumentFrom = false;  // a FROM here belongs to a function's arguments
    };

    void Punctuation(std::size_t k) {
        const std::string& text = _items[k].text;
        if (text == "(") {
            Depth depth;
            depth.fromList = _tableNext;
            depth.argumentFrom = Contains(kFromInArguments, _previous);
            _depths.push_back(depth);
            _tableNext = _tableNext || Contains(kTableArguments, _previous);
        } else if (text == ")") {
            if (_depths.size() > 1) _depths.pop_back();
            _tableNext = false;
        } else if (text == ",") {
            _tableNext = _depths.back().fromList;
        } else {
            _tableNext = false;
        }
        _databaseNext = false;
        _previous.clear();
    }

    // Acts on the keyword at `k`; false when the item starts a name instead.
    bool ActOnKeyword(std::size_t k) {
        const std::string word = Keyword(_items, k);
        if (word.empty()) return false;
        Depth& depth = _depths.back();
        if (_tableNext && (word == "only" || word == "lateral")) return true;
        if (Contains(kFromListEndsUnlessAlias, word) && MayBeAlias(k)) return false;
        if (word == "select") depth.query = true;
        const bool ends = Contains(kFromListEnds, word) || Contains(kFromListEndsUnlessAlias, word);
        if (ends) {
            depth.fromList = false;
        } else if (word == "from" || (_show && word == "in")) {
            if ((depth.argumentFrom && !depth.query) || DistinctFrom(k)) {
                _tableNext = false;
            } else if (_show) {
                // SHOW COLUMNS FROM t FROM db, SHOW TABLES FROM db.
                _databaseNext = !_showTableFirst;
                _tableNext = _showTableFirst;
                _showTableFirst = false;
            } else {
                depth.fromList = true;
                _tableNext = true;
            }
        } else if (word == "join" || word == "apply" || word == "straight_join") {
            depth.fromList = true;
            _tableNext = true;
        } else if (word == "table") {
            _tableNext = true;
        } else if (_show && (word == "database" || word == "schema")) {
            _databaseNext = true;
        } else {
            return false;
        }
        if (ends) _tableNext = false;
        _previous = word;
        return true;
    }

    // Whether an alias may stand at `k`: after a name (AS included) or a closing parenthesis.
    bool MayBeAlias(std::size_t k) const {
        return k > 0 && (_items[k - 1].kind == Item::Kind::Name || IsOther(_items, k - 1, ")"));
    }

    // IS [NOT] DISTINCT FROM compares two values.
    bool DistinctFrom(std::size_t k) const {
        if (k < 2 || Keyword(_items, k - 1) != "distinct") return false;
        const std::string before = Keyword(_items, k - 2);
        return before == "is" || before == "not";
    }

    // The schema of a dotted name (database.schema.table: the part before the last), when outside the list.
    // A call of a system catalog's function is no read of a schema.
    std::optional<std::string> OutsideQualified(const std::vector<std::string>& parts, bool call) const {
        if (parts.size() < 2) return std::nullopt;
        const std::string& schema = parts[parts.size() - 2];
        if (call) {
            const std::string lowered = text::ToLowerAscii(schema);
            const bool postgresLike = _dialect == SqlDialect::Postgres || _dialect == SqlDialect::DuckDb;
            if ((postgresLike && lowered == "pg_catalog") ||
                (_dialect == SqlDialect::SqlServer &&
                 (lowered == "sys" || Contains(kSqlServerXmlMethods, text::ToLowerAscii(parts.back())))))
                return std::nullopt;
        }
        return Outside(schema);
    }

    std::optional<std::string> Outside(const std::string& schema) const {
        const bool digits = std::all_of(schema.begin(), schema.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        if (digits) return std::nullopt;  // the empty one too: the default schema, as for an unqualified name
        const bool allowed = std::any_of(_allow.begin(), _allow.end(), [&](const std::string& a) {
            return text::EqualsIgnoreCaseAscii(a, schema);
        });
        if (allowed) return std::nullopt;
        return schema;
    }

    std::vector<Item> _items;
    SqlDialect _dialect;
    const std::vector<std::string>& _allow;
    std::vector<Depth> _depths{Depth{}};
    bool _tableNext = false;     // the next name is a table's
    bool _databaseNext = false;  // the next name is a database's (MySQL's SHOW … FROM db)
    bool _show = false;
    bool _showTableFirst = false;  // SHOW COLUMNS / INDEX: the first FROM names a table
    std::string _previous;         // the word before, lower-cased
};

std::optional<std::string> FindIn(const std::optional<detail::Reading>& reading, SqlDialect dialect,
                                  const std::vector<std::string>& allowSchemas) {
    if (!reading) return std::nullopt;
    return Scan(Items(detail::Words(*reading)), dialect, allowSchemas).Run();
}

}  // namespace

std::optional<std::string> FindDisallowedSchema(std::string_view sql, SqlDialect dialect,
                                                const std::vector<std::string>& allowSchemas) {
    if (auto found = FindIn(detail::Read(sql, dialect), dialect, allowSchemas)) return found;
    // What a server reading backslashes in every string takes for code, another takes for a string.
    if (dialect == SqlDialect::Postgres)
        return FindIn(detail::ReadWithBackslashStrings(sql), dialect, allowSchemas);
    return std::nullopt;
}

}  // namespace lumi::db
