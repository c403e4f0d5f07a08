/*
 * Checks the formatting and parsing of times on fixed instants, so no result depends on the clock.
 * Tests whose result could depend on the local zone use a fixture that sets TZ for the whole
 * process and clears it afterwards. The parsing test needs no fixture, because each text it
 * accepts carries its own offset.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ostrel::core {
namespace {

using namespace std::chrono;

// The nanoseconds are added to the seconds even when these are negative: at(-1, 500'000'000) is
// half a second before the epoch.
SystemTime at(std::int64_t secs, std::int64_t nanos) { return SystemTime(seconds(secs)) + nanoseconds(nanos); }

// 2026-12-18T01:15:02Z
constexpr std::int64_t kSecs = 1797556502;

class LocalZone : public ::testing::Test {
 protected:
  // The C library is told to read TZ again, since not every local time function does so by itself.
  void use_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs after each test, even one that an ASSERT_ ended early, so a zone does not leak into the
  // next.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(LocalZone, LogStampIsUtcPlusEightWhateverTheZone) {
  use_zone("America/New_York");
  // 481'999'999 nanoseconds are cut to .481, not rounded up to .482.
  EXPECT_EQ(log_timestamp(at(kSecs, 481'999'999)), "2026-12-18T09:15:02.481+08:00");
  EXPECT_EQ(log_timestamp(at(kSecs + 16 * 3600, 0)), "2026-12-19T01:15:02.000+08:00");
}

TEST_F(LocalZone, Rfc3339UsesTheFewestFractionDigits) {
  use_zone("Asia/Shanghai");
  // The fraction grows in groups of three digits: none, three, six or nine, whichever is the
  // shortest that loses nothing.
  struct Case {
    std::int64_t nanos;
    const char* out;
  } cases[] = {
      {0, "2026-12-18T09:15:02+08:00"},
      {250'000'000, "2026-12-18T09:15:02.250+08:00"},
      {250'100'000, "2026-12-18T09:15:02.250100+08:00"},
      {250'100'001, "2026-12-18T09:15:02.250100001+08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_local(at(kSecs, c.nanos)), c.out);
  use_zone("UTC");
  EXPECT_EQ(rfc3339_local(at(kSecs, 0)), "2026-12-18T01:15:02+00:00");  // never "Z"
  use_zone("America/St_Johns");
  // Three and a half hours before 01:15 is 21:45 of the day before, so an offset that is not in
  // whole hours must shift the date and the minutes too.
  EXPECT_EQ(rfc3339_local(at(kSecs, 0)), "2026-12-17T21:45:02-03:30");
}

TEST_F(LocalZone, LocalDateFollowsTheZone) {
  use_zone("UTC");
  EXPECT_EQ(local_date(at(kSecs, 0)), "2026-12-18");
  EXPECT_EQ(local_datetime(at(kSecs, 0)), "2026-12-18 01:15:02");
  use_zone("Pacific/Honolulu");
  // Honolulu is ten hours behind UTC, so it is still the 17th there.
  EXPECT_EQ(local_date(at(kSecs, 0)), "2026-12-17");
}

TEST_F(LocalZone, LocalStrftimeTakesTheWholeSecondBelow) {
  use_zone("Asia/Shanghai");
  EXPECT_EQ(local_strftime(at(kSecs, 999'999'999), "%Y%m%d-%H%M%S"), "20261218-091502");
  std::tm tm = local_tm(at(kSecs, 0));
  EXPECT_EQ(tm.tm_hour * 60 + tm.tm_min, 9 * 60 + 15);
  use_zone("UTC");
  // Half a second before the epoch is still in 1969, not rounded up to it.
  EXPECT_EQ(local_strftime(at(-1, 500'000'000), "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
}

TEST(Rfc3339Parse, CalendarDatesAndOffsets) {
  // The result counts milliseconds from the epoch and is negative before it: half a second earlier
  // gives -500. An offset is taken off, so 10:00 at +08:00 is 02:00 UTC. Impossible dates give
  // nullopt and do not roll over into the next month.
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T03:04:05.678Z", 1767323045678},
      {"2026-01-01T10:00:00+08:00", 1767232800000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2024-02-29T00:00:00Z", 1709164800000},  // a leap day
      {"2000-02-29T00:00:00Z", 951782400000},   // divisible by 400: a leap year
      {"1900-02-29T00:00:00Z", std::nullopt},   // divisible by 100 only: not one
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},  // no offset
      {"2026-01-01T00:00:00+24:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.millis) << c.text;
}

}  // namespace
}  // namespace ostrel::core
