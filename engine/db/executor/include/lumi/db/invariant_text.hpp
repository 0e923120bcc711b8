#pragma once

#include <string>
#include <string_view>

// SQL Server values as invariant-culture text, the form the Engine has always shown them in: dates as
// month/day/year with 24-hour time, the shortest text that reads back as the same number, a decimal point.
namespace lumi::db::invariant {

// "01/05/2024 13:04:05"
std::string DateTime(int year, int month, int day, int hour, int minute, int second);
// "0.1", "1E+15", "1.5E-05", "-0", "NaN", "∞" never (SQL Server has no infinities)
std::string Double(double value);
std::string Single(float value);
// A driver's decimal text with its leading zero restored (".5" → "0.5").
std::string Decimal(std::string_view text);
// A driver's "2024-01-05 13:04:05[.fffffff] +09:00" as "01/05/2024 13:04:05 +09:00"; other text as it is.
std::string DateTimeOffset(std::string_view text);

}  // namespace lumi::db::invariant
