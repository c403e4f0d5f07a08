// The address rules on their own: which origin an address belongs to and what of it a
// log line may keep.
#include "web_access/web_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::web_access {
namespace {

TEST(UrlOrigin, OnlyAbsoluteHttpAddresses) {
  struct Case {
    std::string url;
    std::optional<UrlOrigin> origin;
  } cases[] = {
      {"https://H.Example/x?q#f", UrlOrigin{"https", "h.example", "443"}},
      {"HTTP://h.example/", UrlOrigin{"http", "h.example", "80"}},
      {"http://127.0.0.1:8787/api", UrlOrigin{"http", "127.0.0.1", "8787"}},
      {"https://h.example:443/", UrlOrigin{"https", "h.example", "443"}},
      {"https://h.example:0443/", UrlOrigin{"https", "h.example", "443"}},
      {"http://[::1]:9/x", UrlOrigin{"http", "[::1]", "9"}},
      {"http://[0:0::1]/", UrlOrigin{"http", "[::1]", "80"}},
      {"http://[FE80::1]/", UrlOrigin{"http", "[fe80::1]", "80"}},
      {"https://user:pw@h.example/", UrlOrigin{"https", "h.example", "443"}},
      {"http://127.0.0.1@evil.example/", UrlOrigin{"http", "evil.example", "80"}},
      {"ftp://h.example/x", std::nullopt},
      {"ws://h.example/x", std::nullopt},
      {"mailto:a@h.example", std::nullopt},
      {"h.example/x", std::nullopt},
      {"https://", std::nullopt},
      {"https://h.example:99999/", std::nullopt},
      {"https://ho st/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
  // libcurl would stop reading at the NUL; the address is refused instead of cut short.
  EXPECT_EQ(url_origin(std::string("https://h.example\0.evil.example/", 32)), std::nullopt);
  EXPECT_TRUE(url_origin("http://[::1]:9/")->loopback());
  EXPECT_TRUE(url_origin("http://localhost:9/")->loopback());
  EXPECT_FALSE(url_origin("http://127.0.0.1.example/")->loopback());
}

TEST(LoggableUrl, DropsUserPartQueryAndFragment) {
  struct Case {
    std::string url;
    std::string logged;
  } cases[] = {
      {"https://user:pw@h.example/p?token=1#f", "https://h.example/p"},
      {"https://h.example:8443/a/../b?key=sk-1", "https://h.example:8443/b"},
      {"https://h.example", "https://h.example/"},
      {"HTTPS://H.Example/X", "https://H.Example/X"},
      {"http://[::1]:9/x?y", "http://[::1]:9/x"},
      {"ftp://u:p@h.example/f", "ftp://h.example/f"},
      {"foo://u@h.example/x?y", "foo://h.example/x"},
      {"https://:pw@h.example/", "https://h.example/"},
      {"imap://u;AUTH=*@h.example/INBOX", "imap://h.example/INBOX"},
      // What libcurl cannot take apart keeps only what precedes a query or fragment and
      // follows any '@'.
      {"not a url?key=1", "not a url"},
      {"http://ho st/p#frag", "http://ho st/p"},
      {"http://user:pass word@ho st/x?y", "ho st/x"},
      {"http://u:p@ss@h.example:99999/x?k", "h.example:99999/x"},
      {"mailto:a@h.example?subject=x", "h.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.url), c.logged) << c.url;
}

TEST(SameOriginOnly, LetsHopsThroughOnlyOnTheOrigin) {
  auto check = same_origin_only(url_origin("https://h.example/start"));
  EXPECT_EQ(check("https://h.example/next?x"), std::nullopt);
  EXPECT_EQ(check("https://H.EXAMPLE:443/next"), std::nullopt);
  EXPECT_EQ(check("https://u:secret@other.example/x?token=t"),
            "redirect to another origin refused: https://other.example/x");
  EXPECT_EQ(check("http://h.example/next"), "redirect to another origin refused: http://h.example/next");
  EXPECT_EQ(same_origin_only(std::nullopt)("https://h.example/"),
            "redirect to another origin refused: https://h.example/");
}

}  // namespace
}  // namespace ostrel::web_access
