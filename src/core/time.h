#pragma once
// Time formats of the program's records and logs.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-18T09:15:02.481+08:00": UTC plus eight hours, whatever the local zone.
std::string log_timestamp(SystemTime t);
// RFC 3339 in the local zone with its ±hh:mm offset; the fraction is left out when
// zero, else 3, 6 or 9 digits, the fewest that hold it.
std::string rfc3339_local(SystemTime t);
// Local "%Y-%m-%d" and "%Y-%m-%d %H:%M:%S".
std::string local_date(SystemTime t);
std::string local_datetime(SystemTime t);
// The local zone's broken-down time of `t`, and `t` in it by a strftime format (up to 63 bytes).
std::tm local_tm(SystemTime t);
std::string local_strftime(SystemTime t, const char* format);
// A broken-down time by a strftime format (up to 63 bytes), for a caller that also reads its fields.
std::string format_tm(const std::tm& tm, const char* format);

// UTC with exactly three fraction digits and "Z": "2026-01-02T03:04:05.678Z". A value
// past the year 9999, which RFC 3339 cannot write, gives the empty text.
std::string epoch_ms_to_rfc3339(std::uint64_t epoch_ms);
// The wall clock in milliseconds since the epoch; 0 for a clock set before it.
std::uint64_t wall_clock_ms();

std::int64_t unix_millis(SystemTime t);
// "2026-01-02T03:04:05.678Z": UTC, always three fraction digits (truncated), always "Z".
std::string format_utc_rfc3339(SystemTime t);
// Milliseconds since the epoch of an RFC 3339 time stamp with its offset ("Z" or ±hh:mm,
// any number of fraction digits); nullopt when it is not one.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
std::int64_t now_millis();
// Whole milliseconds on the steady clock since `start`; 0 for a start still ahead.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

}  // namespace ostrel::core
