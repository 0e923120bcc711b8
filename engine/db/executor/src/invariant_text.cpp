#include "lumi/db/invariant_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace lumi::db::invariant {

namespace {

std::string TwoDigits(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

// The shortest round-trip digits of a number in .NET's general form: plain notation for exponents -4..14,
// else d.dddE+XX.
template <typename Number>
std::string General(Number value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc()) return "0";
    const std::string text(buffer, end);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    const int exponent = std::atoi(text.c_str() + e + 1);
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits.push_back(c);
    if (exponent >= 15 || exponent < -4) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "E-" : "E+";
        out += TwoDigits(std::abs(exponent));
        return out;
    }
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

std::string DateTime(int year, int month, int day, int hour, int minute, int second) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d:%02d", month, day, year, hour, minute,
                  second);
    return buffer;
}

std::string Double(double value) {
    return General(value);
}
std::string Single(float value) {
    return General(value);
}

std::string Decimal(std::string_view text) {
    if (text.starts_with('.')) return "0" + std::string(text);
    if (text.starts_with("-.")) return "-0" + std::string(text.substr(1));
    return std::string(text);
}

std::string DateTimeOffset(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char offsetSign = 0;
    int offsetHour = 0, offsetMinute = 0;
    const std::string copy(text);
    const auto space = copy.rfind(' ');
    if (space == std::string::npos) return copy;
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) !=
        6)
        return copy;
    if (std::sscanf(copy.c_str() + space + 1, "%c%2d:%2d", &offsetSign, &offsetHour, &offsetMinute) != 3 ||
        (offsetSign != '+' && offsetSign != '-'))
        return copy;
    return DateTime(year, month, day, hour, minute, second) + " " + offsetSign + TwoDigits(offsetHour) + ":" +
           TwoDigits(offsetMinute);
}

}  // namespace lumi::db::invariant
