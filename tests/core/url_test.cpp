#include "core/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::core {
namespace {

TEST(EncodePathSegment, KeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"s-main--bot--42", "s-main--bot--42"},
           {"AZaz09-._~", "AZaz09-._~"},
           {"a b/d", "a%20b%2Fd"},
           {"会", "%E4%BC%9A"},
           {"%?#&=+", "%25%3F%23%26%3D%2B"},
           {std::string("\x01\x7f\xff", 3), "%01%7F%FF"},
           {"a.b", "a.b"},
           {"../admin?x=1#f", "..%2Fadmin%3Fx%3D1%23f"},
           {"...", "..."},
           // A whole segment of dots would be read as a step to another path.
           {".", "%2E"},
           {"..", "%2E%2E"},
       }) {
    EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
  }
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"%2Fhome%2Fu", "/home/u"},
           {"100%", "100%"},
           {"%4", "%4"},
           {"%zz", "%zz"},
           {"%e4%b8%ad", "\xe4\xb8\xad"},
           {"a%41", "aA"},
       }) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::core
