// Sorting provider errors into kinds.
#include "brindlex/providers/error_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::brindlex {
namespace {

// Each row fixes the pair that classify_model_error returns: the kind and the status it settled
// on. A status handed in comes back unchanged, even 0; without one, the message text is searched
// for a status.
TEST(ClassifyModelError, Table) {
  struct Case {
    std::string message;
    std::optional<std::uint16_t> status;
    std::string kind;
    std::optional<std::uint16_t> used;
  };
  // Near misses matter as much as hits. A 503 alone stays "unknown" until the text also mentions a
  // timeout, a 200 is passed over for the later 401, and neither 4290 nor 429x counts as 429. The
  // 1008 inside a long hex id must not read as the billing code 1008.
  const std::vector<Case> cases = {
      {"anything", 402, "billing", 402},
      {R"({"error":{"http_code":429,"msg":"slow down"}})", std::nullopt, "rate_limit", 429},
      {R"({"Status": "503", "detail": "upstream timeout"})", std::nullopt, "network", 503},
      {R"({"Status": "503"})", std::nullopt, "unknown", 503},
      {R"({"status":200} request failed (401))", std::nullopt, "auth", 401},
      {"code (1008)", std::nullopt, "billing", std::nullopt},
      {R"({"status": 4290})", std::nullopt, "unknown", std::nullopt},
      {R"({"status": 429x})", std::nullopt, "unknown", std::nullopt},
      {"request id 0123456789abcdef1008abcdef0123456789 failed", std::nullopt, "unknown", std::nullopt},
      {"Unknown Model requested", 400, "model", 400},
      {"error 2013 missing", 400, "request", 400},
      {"nothing special", 400, "unknown", 400},
      {"invalid api key", std::nullopt, "unknown", std::nullopt},
      {"connection refused", 500, "network", 500},
      {"读取失败：网络不可达", std::nullopt, "network", std::nullopt},
      {"forbidden", 403, "auth", 403},
      {"quota", 0, "unknown", 0},
  };
  for (const Case& c : cases) {
    ModelErrorClass got = classify_model_error(c.message, c.status);
    EXPECT_EQ(got.kind, c.kind) << c.message;
    EXPECT_EQ(got.status, c.used) << c.message;
  }
}

// The dumped text is compared whole, so key order counts too, and a missing status must appear as
// null rather than drop out.
TEST(ClassifyModelError, ReplyShape) {
  EXPECT_EQ(model_error_class_json(classify_model_error("x", 429)).dump(),
            R"({"kind":"rate_limit","hint":"请求太频繁，稍后再试","status":429})");
  EXPECT_EQ(model_error_class_json(classify_model_error("x", std::nullopt)).dump(),
            R"({"kind":"unknown","hint":"模型调用失败","status":null})");
}

TEST(StripLongHexRuns, OnlyRunsOfSixteenOrMore) {
  // The run gives way to one space between the two already there, hence three. Sixteen digits are
  // enough, fifteen are not, and an uppercase digit counts.
  EXPECT_EQ(strip_long_hex_runs("a 0123456789abcdef b"), "a   b");
  EXPECT_EQ(strip_long_hex_runs("x0123456789abcdeF-y"), "x -y");
  EXPECT_EQ(strip_long_hex_runs("0123456789abcde"), "0123456789abcde");
  EXPECT_EQ(strip_long_hex_runs("网络 deadbeef"), "网络 deadbeef");
}

}  // namespace
}  // namespace ostrel::brindlex
