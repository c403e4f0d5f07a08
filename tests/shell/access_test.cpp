/*
 * Pins down which URLs a pattern accepts, which window may run which command, and how a command
 * name splits into its two parts. The URL rules are tested alone first, then through a grant,
 * where allow and deny patterns meet. The access tests build their own AccessAuthority, so no rule
 * carries over from one to the next.
 */
#include "shell/access.h"

#include <gtest/gtest.h>

namespace ostrel::shell {
namespace {

TEST(UrlPattern, MatchesByPart) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"https://api.example.com/**", "https://api.example.com/", true},
      {"https://api.example.com/**", "https://api.example.com", true},
      {"https://api.example.com/**", "https://api.example.com/a/b?c=d", true},
      {"https://api.example.com/**", "http://api.example.com/a", false},
      {"https://api.example.com/**", "https://api.example.com:8443/a", false},
      {"https://api.example.com/**", "https://API.Example.com/a", true},
      {"https://api.example.com/**", "https://api.example.com.evil.net/a", false},
      {"https://api.example.com/**", "https://api.example.com@evil.net/a", false},
      {"https://*.oss.example/**", "https://bucket.oss.example/f.png", true},
      {"https://*.oss.example/**", "https://a.b.oss.example/f.png", false},
      {"https://*.oss.example/**", "https://oss.example/f.png", false},
      {"https://h/*", "https://h/one", true},
      {"https://h/*", "https://h/one/two", false},
      {"https://*", "https://any.host.example/path", true},
      {"http://*", "https://x/", false},
      {"mailto:*", "mailto:someone@example.com", true},
      {"tel:*", "tel:+861234", true},
      {"mailto:*", "javascript:alert(1)", false},
      // Ports count only as written: an explicit default port is another address.
      {"https://h.example/**", "https://h.example:443/a", false},
      {"https://h.example:443/**", "https://h.example:443/a", true},
      {"https://h.example:443/**", "https://h.example/a", false},
      {"http://127.0.0.1:8787/**", "http://127.0.0.1:8787/api/v1", true},
      {"http://127.0.0.1:8787/**", "http://127.0.0.1:8788/api/v1", false},
      {"http://127.0.0.1:8787/**", "http://127.0.0.1:08787/api", true},
      // IPv6 hosts keep their brackets on both sides; libcurl writes the address in its short form.
      {"http://[::1]:8787/**", "http://[::1]:8787/x", true},
      {"http://[::1]:8787/**", "http://[0:0::1]:8787/x", true},
      {"http://[::1]:8787/**", "http://[::1]/x", false},
      {"http://[::1]/**", "http://[::1]/x", true},
      {"http://[::1]/**", "http://[::1]:8787/x", false},
      {"http://[FE80::1]/**", "http://[fe80::1]/x", true},
      // The path as libcurl sends it: dot segments removed, the query kept, no fragment.
      {"https://h/private/**", "https://h/public/../private/x", true},
      {"https://h/public/**", "https://h/public/../private/x", false},
      {"https://h/a?*", "https://h/a?k=v#frag", true},
      {"https://h/a", "https://h/a#frag", true},
      // Any user part is refused, even an empty one.
      {"https://*", "https://@h.example/", false},
      {"https://*", "https://:pw@h.example/", false},
      {"https://*", "https://h.example\\@evil.example/", false},
      {"HTTPS://H.example/**", "https://h.EXAMPLE/x", true},
      {"https://*", "HTTPS://h.example/x", true},
      {"https://*", "https://ho st/", false},
      {"https://*", "https://h:99999/", false},
      {"https://*", "not a url", false},
      // Opaque schemes match by their whole rest; one slash after the colon is no authority.
      {"data:*", "data:text/html,<b>hi</b>", true},
      {"data:image/*", "data:text/html,hi", false},
      {"blob:https://h/*", "blob:https://h/5f1c", true},
      {"blob:*", "https://h/5f1c", false},
      {"about:blank", "about:blank", true},
      {"about:blank", "ABOUT:blank", true},
      {"about:blank", "about:blank#x", false},
      {"https://*", "https:/h.example/x", false},
      {"https://*", "https:h.example", false},
      {"tel:*", "tel:", true},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the message names the
  // pair.
  for (const auto& c : cases) EXPECT_EQ(url_matches(c.pattern, c.url), c.match) << c.pattern << " vs " << c.url;
}

// Entries pair an optional scope number with a window label. An entry without a number grants the
// command alone; one with a number ties it to the URL lists set for that number.
TEST(AccessAuthority, ChecksKeyWindowAndOrigin) {
  AccessAuthority a;
  a.allow("plugin:window|minimize", {{std::nullopt, "canvas"}, {std::nullopt, "main"}});
  a.allow("plugin:http|fetch", {{1, "main"}});
  // Scope 1 is the number used in the fetch entry for "main". The first list allows and the second
  // denies, so /private/x matches both and is refused, while /v1 matches the first alone.
  a.set_command_scope(1, {{"https://api.example.com/**"}, {"https://api.example.com/private/**"}});

  EXPECT_TRUE(a.check("plugin:window|minimize", "canvas", true).has_value());
  // The command does have an entry, but for "main" only. The refusal reads the same as for
  // open_path below, which has no entry at all.
  EXPECT_EQ(a.check("plugin:http|fetch", "canvas", true).error(), "Command plugin:http|fetch not allowed by ACL");
  EXPECT_EQ(a.check("plugin:opener|open_path", "main", true).error(),
            "Command plugin:opener|open_path not allowed by ACL");
  // A page that is not the application's own gets nothing.
  EXPECT_FALSE(a.check("plugin:window|minimize", "main", false).has_value());

  auto grant = a.check("plugin:http|fetch", "main", true);
  ASSERT_TRUE(grant.has_value());
  EXPECT_TRUE(grant->permits_url("https://api.example.com/v1"));
  EXPECT_FALSE(grant->permits_url("https://api.example.com/private/x"));  // denied values win
  // Nothing denies this address; it fails because the http scheme does not match the allowed https
  // pattern.
  EXPECT_FALSE(grant->permits_url("http://api.example.com/v1"));
}

// The label "*" covers both windows, and "canvas-*" then takes canvas-2 out again. "main" does not
// match the denied glob and keeps its access.
TEST(AccessAuthority, DeniedEntriesWinAndLabelsAreGlobs) {
  AccessAuthority a;
  a.allow("plugin:event|emit", {{std::nullopt, "*"}});
  a.deny("plugin:event|emit", {{std::nullopt, "canvas-*"}});
  EXPECT_TRUE(a.check("plugin:event|emit", "main", true).has_value());
  EXPECT_FALSE(a.check("plugin:event|emit", "canvas-2", true).has_value());
}

// The name is cut after "plugin:" and at the bar; a hyphen inside the facility stays. Refused are
// a name without the prefix, one without a bar, and one whose facility is empty.
TEST(FacilityName, SplitsPluginCommands) {
  auto f = split_facility_command("plugin:clipboard-manager|read_text");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->facility, "clipboard-manager");
  EXPECT_EQ(f->command, "read_text");
  EXPECT_FALSE(split_facility_command("get_app_version").has_value());
  EXPECT_FALSE(split_facility_command("plugin:http").has_value());
  EXPECT_FALSE(split_facility_command("plugin:|x").has_value());
}

}  // namespace
}  // namespace ostrel::shell
