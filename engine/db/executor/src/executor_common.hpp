#pragma once

#include "lumi/db/query_result.hpp"

#include <string>
#include <string_view>

// What the executor's paths share.
namespace lumi::db::detail {

// The text of every query that the caller's stop or the time limit ended.
inline constexpr std::string_view kTimedOutText = "DB 응답이 시간 내에 오지 않았습니다.";

inline QueryResult ErrorResult(std::string text) {
    QueryResult result;
    result.Error = std::move(text);
    return result;
}

// The statement trimmed, its trailing semicolons gone: as WrapLimit sends it, without the wrapping.
std::string TrimmedStatement(std::string_view sql);

}  // namespace lumi::db::detail
