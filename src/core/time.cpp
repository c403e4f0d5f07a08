/*
 * Turns clock times into local, log and UTC texts and reads RFC 3339 text back into milliseconds
 * since 1970. Most formatting goes through split or unix_millis to get whole seconds, then through
 * a std::tm and strftime; fractions and offsets are added by hand. The local forms follow the
 * process's time zone, while the log form has a fixed offset of eight hours.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <ctime>

namespace ostrel::core {

namespace {

// A time as whole seconds plus a fraction that counts forward from them, also before 1970.
struct Split {
  std::time_t secs;
  std::int64_t nanos;  // 0 .. 999'999'999
};

Split split(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One second
  // is borrowed: -1 ns becomes second -1 with 999'999'999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), rem};
}

std::string strftime_tm(const char* fmt, const std::tm& tm) {
  char buf[64];
  // strftime returns 0 when the text and its terminator do not fit, so a result longer than 63
  // bytes comes back empty.
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::tm local_tm(SystemTime t) { return local_tm(split(t).secs); }
std::string local_strftime(SystemTime t, const char* format) { return strftime_tm(format, local_tm(t)); }
std::string format_tm(const std::tm& tm, const char* format) { return strftime_tm(format, tm); }

std::string log_timestamp(SystemTime t) {
  Split s = split(t);
  // The seconds are moved eight hours ahead and then split as if UTC, so the stamp does not depend
  // on the machine's time zone: the epoch reads 1970-01-01T08:00:00.000+08:00.
  std::time_t shifted = s.secs + 8 * 3600;
  std::tm tm{};
  if (::gmtime_r(&shifted, &tm) == nullptr) return "<unknown time>";
  return fmt::format("{}.{:03}+08:00", strftime_tm("%Y-%m-%dT%H:%M:%S", tm), s.nanos / 1'000'000);
}

std::string rfc3339_local(SystemTime t) {
  Split s = split(t);
  std::tm tm = local_tm(s.secs);
  std::string out = strftime_tm("%Y-%m-%dT%H:%M:%S", tm);
  // Writes the shortest of 3, 6 or 9 digits that loses nothing, and no fraction for a whole
  // second: 500'000'000 ns gives .500 and 1'500 ns gives .000001500.
  if (s.nanos != 0) {
    if (s.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    else if (s.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", s.nanos / 1'000);
    else
      out += fmt::format(".{:09}", s.nanos);
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, so that hours and minutes both come from a positive number:
  // -12600 gives -03:30.
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

std::string local_date(SystemTime t) { return local_strftime(t, "%Y-%m-%d"); }
std::string local_datetime(SystemTime t) { return local_strftime(t, "%Y-%m-%d %H:%M:%S"); }

std::string epoch_ms_to_rfc3339(std::uint64_t epoch_ms) {
  // 9999-12-31T23:59:59.999Z
  constexpr std::uint64_t kLast = 253'402'300'799'999ULL;
  // Later times would need a five-digit year, so they give an empty string, as a failed conversion
  // does.
  if (epoch_ms > kLast) return {};
  auto secs = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return {};
  return fmt::format("{}.{:03}Z", strftime_tm("%Y-%m-%dT%H:%M:%S", tm), epoch_ms % 1000);
}

std::uint64_t wall_clock_ms() {
  auto ms = unix_millis(std::chrono::system_clock::now());
  // A clock set before 1970 gives 0; the cast alone would turn a negative count into a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t unix_millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::string format_utc_rfc3339(SystemTime t) {
  auto ms = unix_millis(t);
  std::int64_t secs = ms / 1000, frac = ms % 1000;
  // Same borrowing as in split, here for milliseconds: -1 gives second -1 and fraction 999, shown
  // as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t whole = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // Text that is too short gives none, so a caller that gets a number knows that all `n` positions
  // exist.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The digits of the seconds were found at 17 and 18, so the text has at least 19 characters and
  // these indexes are in range.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() refuses days such as February 30. Second 60 is let through for leap seconds and counts as
  // the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    int taken = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the third are read but dropped, without rounding. Fewer are filled up with
      // zeros below: ".5" gives 500 and ".1239" gives 123.
      if (taken < 3) {
        millis = millis * 10 + (s[at] - '0');
        ++taken;
      }
      ++at;
    }
    if (at == start) return std::nullopt;
    while (taken++ < 3) millis *= 10;
  }
  // A time without a zone is refused, as it would not name one instant.
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_secs = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    // The minutes were read at at + 4 and at + 5, so s[at + 3] exists once both numbers are there.
    if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_secs = (*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // Local time is ahead of UTC by the offset, so it is subtracted: 2024-01-01T08:00:00+08:00 gives
  // 1704067200 seconds, midnight UTC.
  std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_secs;
  return secs * 1000 + millis;
}

std::int64_t now_millis() { return unix_millis(std::chrono::system_clock::now()); }

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A start later than now gives 0 instead of wrapping to a huge unsigned number.
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace ostrel::core
