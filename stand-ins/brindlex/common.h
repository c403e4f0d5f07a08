#pragma once
// Shared bits of the stand-in: its version, time formats, log lines and small text helpers.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kVersion = "0.8.7";

// "2026-01-02T03:04:05.678Z" (3 decimals) and "…05.678901Z" (6 decimals), UTC.
std::string utc_millis(SystemTime t);
std::string utc_micros(SystemTime t);
inline std::string now_utc() { return utc_millis(std::chrono::system_clock::now()); }
// "20260102T030405678Z": fixed width, so byte order is time order.
std::string compact_utc_stamp(SystemTime t);
// "2026-01-02 11:04:05 +08:00": the date preamble the agent sees before each user turn.
std::string preamble_datetime(SystemTime t);

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
bool parse_log_level(std::string_view text, LogLevel& out);
void set_log_level(LogLevel level);
// One line on stderr: "<utc> LEVEL brindlex: text". `always` lines ignore the level
// (start-up, shutdown and fatal lines must reach the log whatever it is).
void log_line(LogLevel level, std::string_view text, bool always = false);
inline void log_warn(std::string_view t) { log_line(LogLevel::Warn, t); }
inline void log_info(std::string_view t) { log_line(LogLevel::Info, t); }
inline void log_debug(std::string_view t) { log_line(LogLevel::Debug, t); }

// "abcd…(67)": the only form in which a token or code may appear in logs and records.
std::string fingerprint(std::string_view token);

std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool is_known_top_level(std::string_view name);
std::vector<std::string> default_families();

// Parses JSON that comes from outside the process (sockets, request bodies, message
// text, children's pipes): nullopt when it is not JSON or is nested deeper than 128
// levels, since a deeper value would be copied and printed recursively.
std::optional<nlohmann::json> parse_outside_json(std::string_view text);

// Decodes %XX escapes once; malformed escapes stay as written.
std::string percent_decode(std::string_view s);
// Whether `token` is exactly `bq_` followed by 64 lowercase hex digits.
bool is_gateway_token_shape(std::string_view token);

}  // namespace brindlex
