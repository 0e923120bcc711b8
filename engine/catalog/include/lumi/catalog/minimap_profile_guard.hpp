#pragma once

#include "lumi/db/query_result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumi::catalog {

// Names of column types, compared without regard to ASCII case after trimming.
inline constexpr std::string_view kLargeOrBinaryTypes[] = {
    "text", "ntext", "image",     "xml",      "varbinary",   "binary",     "blob",
    "clob", "json",  "geography", "geometry", "hierarchyid", "sql_variant"};
inline constexpr std::string_view kCharTypes[] = {"char", "nchar", "varchar", "nvarchar"};
// Character columns longer than this (or unbounded, -1) hold free text, which may hold anything.
inline constexpr std::int32_t kLargeCharThreshold = 255;
inline constexpr std::size_t kSampleChars = 40;

// What may be kept of a column's values in the catalog: nothing of a column whose name or type says it may
// hold personal or secret data, and nothing at all where the catalog is not protected at rest.
class MinimapProfileGuard {
  public:
    explicit MinimapProfileGuard(bool mayStoreValues) : _mayStoreValues(mayStoreValues) {}
    // Values may be stored exactly where the OS protects them at rest (platform::OsCrypto::ProtectsAtRest).
    static MinimapProfileGuard ForThisPc();

    bool MayStoreValues() const { return _mayStoreValues; }

    // `length` is the column's length in characters, -1 for unbounded (MAX).
    static bool IsSensitive(std::string_view field, std::string_view type, std::int32_t length);

    // The value as it may be shown: one line, trimmed, at most kSampleChars characters (then "…"); nullopt
    // for null, binary and blank values, and whenever the column's values may not be kept.
    std::optional<std::string> MaskSample(std::string_view field, std::string_view type, std::int32_t length,
                                          const db::Cell& value) const;

    // The distinct masked samples in order of appearance, at most `max`, joined by ", "; nullopt for none.
    std::optional<std::string> JoinSamples(std::string_view field, std::string_view type, std::int32_t length,
                                           std::span<const db::Cell> values, std::size_t max) const;

  private:
    bool _mayStoreValues;
};

}  // namespace lumi::catalog
