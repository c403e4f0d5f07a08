#include "core/time.h"

#include <fmt/format.h>

#include <ctime>

namespace ostrel::core {

namespace {

struct Split {
  std::time_t secs;
  std::int64_t nanos;  // 0 .. 999'999'999
};

Split split(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) { rem += 1'000'000'000; --secs; }
  return {static_cast<std::time_t>(secs), rem};
}

std::string strftime_tm(const char* fmt, const std::tm& tm) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string log_timestamp(SystemTime t) {
  Split s = split(t);
  std::time_t shifted = s.secs + 8 * 3600;
  std::tm tm{};
  if (::gmtime_r(&shifted, &tm) == nullptr) return "<unknown time>";
  return fmt::format("{}.{:03}+08:00", strftime_tm("%Y-%m-%dT%H:%M:%S", tm), s.nanos / 1'000'000);
}

std::string rfc3339_local(SystemTime t) {
  Split s = split(t);
  std::tm tm = local_tm(s.secs);
  std::string out = strftime_tm("%Y-%m-%dT%H:%M:%S", tm);
  if (s.nanos != 0) {
    if (s.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", s.nanos / 1'000'000);
    else if (s.nanos % 1'000 == 0) out += fmt::format(".{:06}", s.nanos / 1'000);
    else out += fmt::format(".{:09}", s.nanos);
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

std::string local_date(SystemTime t) { return strftime_tm("%Y-%m-%d", local_tm(split(t).secs)); }
std::string local_datetime(SystemTime t) { return strftime_tm("%Y-%m-%d %H:%M:%S", local_tm(split(t).secs)); }

std::string epoch_ms_to_rfc3339(std::uint64_t epoch_ms) {
  // 9999-12-31T23:59:59.999Z
  constexpr std::uint64_t kLast = 253'402'300'799'999ULL;
  if (epoch_ms > kLast) return {};
  auto secs = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return {};
  return fmt::format("{}.{:03}Z", strftime_tm("%Y-%m-%dT%H:%M:%S", tm), epoch_ms % 1000);
}

std::uint64_t wall_clock_ms() {
  auto ms = unix_millis(std::chrono::system_clock::now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t unix_millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t now_millis() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace ostrel::core
