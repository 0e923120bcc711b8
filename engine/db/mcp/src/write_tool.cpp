#include "lumi/commands/error_normalizer.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/db/safe_file_name.hpp"
#include "lumi/db/scope_guards.hpp"
#include "lumi/db/write_guards.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"
#include "tool_support.hpp"

#include <cmath>

namespace lumi::db::tools {

using json::Json;

namespace {

// JSON value → bound value: whole numbers that fit as integers, so "where id = 5" matches an INTEGER 5.
Cell ToCell(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return std::monostate{};
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return std::int64_t{value.get<bool>() ? 1 : 0};
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
            return static_cast<double>(number);
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18) {
                return static_cast<std::int64_t>(number);
            }
            return number;
        }
        default:
            return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

ColumnValues Columns(const Json& args, std::string_view name) {
    ColumnValues values;
    const auto it = args.find(name);
    if (it == args.end() || !it->is_object()) return values;
    for (auto member = it->begin(); member != it->end(); ++member)
        values.emplace_back(member.key(), ToCell(*member));
    return values;
}

template <class Term>
std::string Joined(const ColumnValues& columns, Term term, std::string_view separator) {
    std::string text;
    for (const auto& [column, value] : columns) {
        if (!text.empty()) text += separator;
        text += term(column);
    }
    return text;
}

std::string Plain(const std::string& column) {
    return column;
}
std::string ValueName(const std::string& column) {
    return "@v_" + column;
}
std::string Assignment(const std::string& column) {
    return column + "=@v_" + column;
}
std::string Condition(const std::string& column) {
    return column + "=@w_" + column;
}

std::optional<std::string> BadName(const ColumnValues& columns) {
    for (const auto& [column, value] : columns) {
        if (!IsIdent(column)) return column;
    }
    return std::nullopt;
}

std::string_view LockedText(const std::string& code) {
    if (code == "posted_locked") {
        return "posted_locked: 마감(posted=1)된 전표/매출/매입 행은 수정·삭제할 수 없습니다(사람 확인 필요).";
    }
    if (code == "duplicate_source") {
        return "duplicate_source: 동일 출처(source_ref+source_pk)의 행이 이미 있어 삽입을 생략합니다(중복 "
               "적재 방지).";
    }
    return "invalid_source_ref: source_ref 를 빈 값으로 적재할 수 없습니다. 출처를 밝히려면 유효한 "
           "connection_ref 를 "
           "주거나, 자체 생성 데이터면 source_ref 키를 생략하세요(자동 '__native').";
}

// One write transaction of the native store around the caller's statements; rolled back unless committed.
class StoreTransaction {
  public:
    explicit StoreTransaction(LvSqliteConnection& conn) : _conn(conn) {
        LvSqliteDriver::Exec(_conn, "BEGIN IMMEDIATE;");
    }
    ~StoreTransaction() {
        if (_open) {
            try {
                LvSqliteDriver::Exec(_conn, "ROLLBACK;");
            } catch (...) {
                // SQLite may have ended the transaction itself after a failure.
                log::Swallowed("rolling back a native store write");
            }
        }
    }
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

    void Commit() {
        LvSqliteDriver::Exec(_conn, "COMMIT;");
        _open = false;
    }

  private:
    LvSqliteConnection& _conn;
    bool _open = true;
};

}  // namespace

Json DbWrite(const ToolContext& ctx, const Json& args) {
    const std::string ref = StrOrEmpty(args, "connection_ref");
    const std::string op = text::ToLowerAscii(StrOrEmpty(args, "op"));
    const std::string table = StrOrEmpty(args, "table");
    if (text::IsBlank(ref)) return ErrorPayload(kRefRequired);

    const std::string shape = op + " " + table;
    const auto deny = [&](const std::string& engine, const std::string& reason, std::string_view payload) {
        ctx.audit.Append({ref, engine, 0, "denied", shape, reason});
        return ErrorPayload(payload);
    };
    const DbContextEntry* entry = ctx.Find(ref);
    if (!entry)
        return deny("sqlite", "허가되지 않은 connection_ref",
                    "'" + ref + "' 는 이 부서에 허가되지 않은 데이터베이스입니다.");
    if (!text::EqualsIgnoreCaseAscii(entry->engine, "sqlite") || entry->readOnly) {
        return deny(entry->engine, "쓰기는 자체DB(native)에서만 허용",
                    "이 데이터베이스는 읽기 전용입니다. 쓰기는 자체 DB 에서만 가능합니다.");
    }
    if (op != "insert" && op != "update" && op != "delete") {
        return ErrorPayload("op 는 insert/update/delete 중 하나여야 합니다.");
    }
    if (!IsErpTable(table))
        return deny("sqlite", "erp_ 테이블만 쓰기 가능",
                    "쓰기는 erp_ 로 시작하는 표준 테이블에만 가능합니다.");
    if (WriteGuards::IsSystemTable(table)) {
        return deny("sqlite", "system_table",
                    "system_table: 감사로그·동기화상태 등 시스템 테이블은 db_write 로 변경할 수 없습니다.");
    }

    const ColumnValues values = Columns(args, "values");
    const ColumnValues conditions = Columns(args, "where");
    std::string sql;
    std::string conditionText;
    if (op == "insert") {
        if (values.empty()) return ErrorPayload("insert 는 values 가 필요합니다.");
        if (const auto bad = BadName(values)) return ErrorPayload("컬럼명이 올바르지 않습니다: " + *bad);
        sql = "INSERT INTO " + table + " (" + Joined(values, Plain, ", ") + ") VALUES (" +
              Joined(values, ValueName, ", ") + ");";
    } else {
        if (conditions.empty()) {
            return deny("sqlite", "update/delete 는 where 필수",
                        "update/delete 는 where 조건이 반드시 필요합니다(전체 변경 차단).");
        }
        if (const auto bad = BadName(conditions))
            return ErrorPayload("조건 컬럼명이 올바르지 않습니다: " + *bad);
        conditionText = Joined(conditions, Condition, " AND ");
        if (op == "update") {
            if (values.empty()) return ErrorPayload("update 는 values 가 필요합니다.");
            if (const auto bad = BadName(values)) return ErrorPayload("컬럼명이 올바르지 않습니다: " + *bad);
            sql = "UPDATE " + table + " SET " + Joined(values, Assignment, ", ") + " WHERE " + conditionText +
                  ";";
        } else {
            sql = "DELETE FROM " + table + " WHERE " + conditionText + ";";
        }
    }
    Params params;
    // An update binds only what it sets; a delete has no values to bind, an insert no conditions.
    if (op != "delete") {
        for (const auto& [column, value] : values)
            params.emplace_back("@v_" + column, value);
    }
    if (op != "insert") {
        for (const auto& [column, value] : conditions)
            params.emplace_back("@w_" + column, value);
    }

    QueryResult result;
    try {
        LvSqliteConnection conn = [&] {
            const crypto::SecretBytes key = ctx.services.storeKey(ctx.Org(), ref);
            return LvSqliteDriver::Open(ctx.NativeStorePath(ref), key);
        }();
        // The rules are checked and the row written in one transaction that holds the write lock from the
        // start: a row another connection closes in between would otherwise still be changed.
        StoreTransaction transaction(conn);
        if (const auto code = WriteGuards::Check(conn, op, table, values, conditions, conditionText)) {
            return deny("sqlite", *code, LockedText(*code));
        }
        result = LvSqliteDriver::Write(conn, sql, params);
        if (result.Ok()) transaction.Commit();
    } catch (const std::exception& e) {
        result.Error = commands::ErrorNormalizer::Normalize(e.what());
    }
    if (result.Error) {
        ctx.audit.Append({ref, "sqlite", 0, "error", shape, result.Error});
        return ErrorPayload(*result.Error);
    }
    ctx.audit.Append({ref, "sqlite", 1, "allowed", shape, std::nullopt});
    Json payload;
    payload["columns"] = Json::array({"affected"});
    Json rows = Json::array();
    rows.push_back(Json::array(
        {result.Rows.empty() || result.Rows[0].empty() ? Json(0) : CellToJson(result.Rows[0][0])}));
    payload["rows"] = std::move(rows);
    payload["rowCount"] = 1;
    payload["truncated"] = false;
    payload["elapsedMs"] = result.ElapsedMs;
    payload["error"] = nullptr;
    return payload;
}

}  // namespace lumi::db::tools
