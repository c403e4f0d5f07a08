/*
 * Runs tables of inputs and expected results through the URL helpers: encoding and decoding bytes,
 * taking URLs apart, resolving references and writing shortened forms back. parse_url is tested
 * first by itself, and its parts then feed url_authority. A last table looks up media types by
 * file extension. std::nullopt in a table means that the input must give no result, and each check
 * prints its input, so a failing row can be found.
 */
#include "core/media_type.h"
#include "core/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::core {
namespace {

// Letters, digits and - . _ ~ stay, and each other byte becomes % with two uppercase hex digits,
// so a character of three UTF-8 bytes gives three escapes. The slash is encoded too, which keeps
// "../admin" a single segment.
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

// A % without two hex digits after it stays as written, so "100%" and "%zz" pass unchanged. Hex
// digits of either case count.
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

TEST(ParseUrl, TakesAbsoluteUrlsApartAsLibcurlSendsThem) {
  struct Case {
    const char* url;
    // The values stand in the order scheme, host, port, port_written, target, has_credentials,
    // ipv6. A port that is not written comes from the scheme: 443 for https and wss, 80 for http
    // and ws.
    std::optional<UrlParts> parts;
  } cases[] = {
      {"https://Example.COM/a/b?q=1#frag", UrlParts{"https", "example.com", "443", false, "/a/b?q=1", false, false}},
      {"HTTP://127.0.0.1:8080", UrlParts{"http", "127.0.0.1", "8080", true, "/", false, false}},
      {"http://[::1]:9/x", UrlParts{"http", "::1", "9", true, "/x", false, true}},
      {"wss://gw.example/ws", UrlParts{"wss", "gw.example", "443", false, "/ws", false, false}},
      {"ws://localhost/a/../b", UrlParts{"ws", "localhost", "80", false, "/a/../b", false, false}},
      {"http://user:pw@host/", UrlParts{"http", "host", "80", false, "/", true, false}},
      // The host is what follows the last '@', and a fragment hides nothing after it.
      {"http://127.0.0.1@evil.example/", UrlParts{"http", "evil.example", "80", false, "/", true, false}},
      {"http://evil.example#@127.0.0.1/", UrlParts{"http", "evil.example", "80", false, "/", false, false}},
      {"http://", std::nullopt},
      {"no-scheme.example/path", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://ho st/", std::nullopt},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.url);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.parts->scheme) << c.url;
    EXPECT_EQ(got->host, c.parts->host) << c.url;
    EXPECT_EQ(got->port, c.parts->port) << c.url;
    EXPECT_EQ(got->port_written, c.parts->port_written) << c.url;
    // The target is path and query without the fragment, and "/" when the URL has no path.
    EXPECT_EQ(got->target, c.parts->target) << c.url;
    EXPECT_EQ(got->has_credentials, c.parts->has_credentials) << c.url;
    // The host is held without its brackets, as "::1", so this flag is what remembers them.
    EXPECT_EQ(got->ipv6, c.parts->ipv6) << c.url;
  }
  // Both URLs have port 443; only port_written tells a written default from a filled-in one.
  EXPECT_TRUE(parse_url("https://h.example:443/")->port_written);
  EXPECT_FALSE(parse_url("https://h.example/")->port_written);
  // The length carries the view past the NUL. Read as a C string, the URL would end there and look
  // like an ordinary one.
  EXPECT_FALSE(parse_url(std::string_view("http://a.example\0.b/", 19)));
}

TEST(ParseUrl, RemovesDotSegmentsOnlyWhenAsked) {
  struct Case {
    const char* url;
    const char* kept;
    const char* removed;
  } cases[] = {
      {"https://h/a/../b", "/a/../b", "/b"},
      {"https://h/a/./b/../c?x=../y", "/a/./b/../c?x=../y", "/a/c?x=../y"},
      {"https://h/../../x", "/../../x", "/x"},
      // An encoded dot is no dot segment to libcurl, and it sends it so.
      {"https://h/%2e%2e/x", "/%2e%2e/x", "/%2e%2e/x"},
  };
  // In "/a/./b/../c" the single dot goes and ".." takes b with it, which leaves "/a/c". At the
  // root ".." has nothing to take, so "/../../x" becomes "/x". The "../y" in the query is not part
  // of the path and stays.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_url(c.url)->target, c.kept) << c.url;
    EXPECT_EQ(parse_url(c.url, DotSegments::removed)->target, c.removed) << c.url;
  }
}

// A scheme starts with a letter, may go on with letters, digits, + - and dots, and comes back in
// lower case. Two slashes after the colon announce an authority and are refused, but a single
// slash simply belongs to the rest. The rest may be empty.
TEST(ParseOpaqueUrl, SchemeAndRestWithoutAnAuthority) {
  struct Case {
    const char* url;
    std::optional<OpaqueUrl> opaque;
  } cases[] = {
      {"mailto:a@b.example", OpaqueUrl{"mailto", "a@b.example"}},
      {"DATA:text/html,<b>x</b>", OpaqueUrl{"data", "text/html,<b>x</b>"}},
      {"blob:https://h.example/5f1c", OpaqueUrl{"blob", "https://h.example/5f1c"}},
      {"about:blank", OpaqueUrl{"about", "blank"}},
      {"tel:", OpaqueUrl{"tel", ""}},
      {"https:/h.example/x", OpaqueUrl{"https", "/h.example/x"}},
      {"view-source+x.1:y", OpaqueUrl{"view-source+x.1", "y"}},
      {"https://h.example/", std::nullopt},
      {"no scheme", std::nullopt},
      {":x", std::nullopt},
      {"1a:x", std::nullopt},
      {"//h:80/x", std::nullopt},
      {"a b:c", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_opaque_url(c.url);
    ASSERT_EQ(got.has_value(), c.opaque.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.opaque->scheme) << c.url;
    EXPECT_EQ(got->rest, c.opaque->rest) << c.url;
  }
}

// "c" replaces the last segment of /a/b and gives /a/c, while "?z=2" keeps the path and replaces
// only the query. "g;x=1/../y" is first joined to /b/c/g;x=1/../y and then shrinks to /b/c/y.
TEST(ResolveUrl, ReadsAReferenceAgainstItsBase) {
  struct Case {
    const char* base;
    const char* reference;
    // The base has to be a usable URL even when the reference is absolute and would not need it.
    std::optional<std::string> url;
  } cases[] = {
      {"https://h.example/a/b?q=1#f", "/x", "https://h.example/x"},
      {"https://h.example/a/b?q=1#f", "c", "https://h.example/a/c"},
      {"https://h.example/a/b?q=1#f", "../../../../c", "https://h.example/c"},
      {"https://h.example/a/b?q=1#f", "?z=2", "https://h.example/a/b?z=2"},
      {"https://h.example/a/b?q=1#f", "//other.example/p", "https://other.example/p"},
      {"https://h.example/a/b?q=1#f", "http://o.example:8080/x?y", "http://o.example:8080/x?y"},
      {"https://h.example/a/b?q=1#f", "HTTPS://U:P@O.EXAMPLE/x", "https://U:P@O.EXAMPLE/x"},
      {"https://h.example/a/b?q=1#f", "/a b", "https://h.example/a%20b"},
      {"https://h.example/a/b?q=1#f", "//[::1]:9/x", "https://[::1]:9/x"},
      {"https://[::1]:9/a", "b", "https://[::1]:9/b"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
      // RFC 3986's own answers, which libcurl's resolution gets wrong by itself.
      {"https://h.example/a/b?q=1#f", "#g", "https://h.example/a/b?q=1#g"},
      {"https://h.example/a/b?q=1#f", "", "https://h.example/a/b?q=1"},
      {"https://h.example/a/b?q=1", "#", "https://h.example/a/b?q=1"},
      // Only schemes libcurl speaks, so a redirect cannot leave for script or inline data.
      {"https://h.example/a", "javascript:alert(1)", std::nullopt},
      {"https://h.example/a", "data:text/html,hi", std::nullopt},
      {"https://h.example/a", "foo://x/", std::nullopt},
      {"https://h.example/a", "https:other.example/x", std::nullopt},
      {"not a url", "https://x.example/", std::nullopt},
      {"blob:x", "/y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.reference), c.url) << c.base << " + " << c.reference;
  EXPECT_EQ(resolve_url("https://h.example/", std::string_view("/a\0/b", 5)), std::nullopt);
}

TEST(UrlUpToPath, LeavesOutWhatCarriesKeysAndTokens) {
  struct Case {
    const char* url;
    std::optional<std::string> out;
  } cases[] = {
      {"https://user:pw@h.example/p?token=1#f", "https://h.example/p"},
      {"https://h.example:8443/a/../b?key=sk-1", "https://h.example:8443/b"},
      {"imap://u;AUTH=*@h.example/INBOX", "imap://h.example/INBOX"},
      {"foo://u@h.example/x?y", "foo://h.example/x"},
      {"https://h.example", "https://h.example/"},
      {"http://ho st/", std::nullopt},
      {"mailto:a@b", std::nullopt},
  };
  // A written port stays and dot segments are resolved, so "/a/../b" becomes "/b". Unlike
  // resolve_url, this takes an unknown scheme such as foo, as long as an authority follows; mailto
  // has none and gives nothing.
  for (const auto& c : cases) EXPECT_EQ(url_up_to_path(c.url), c.out) << c.url;
}

TEST(UrlAuthority, WritesTheHostAndAWrittenPortBack) {
  struct Case {
    const char* url;
    const char* authority;
  } cases[] = {
      {"https://Example.COM/a", "example.com"},
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"https://h.example:443/", "h.example:443"},
      {"ws://[::1]:9/ws", "[::1]:9"},
      {"http://[::1]/", "[::1]"},
      {"https://user:pw@host.example:1/", "host.example:1"},
  };
  // A written port is repeated even if it is the scheme's default, and an IPv6 host gets its
  // brackets back. Each row must be a URL that parse_url accepts, since its result is used
  // directly.
  for (const auto& c : cases) EXPECT_EQ(url_authority(*parse_url(c.url)), c.authority) << c.url;
}

// Other addresses that begin with 127 count as well, but a name that merely starts with such
// digits does not. "[::1]" is refused because hosts are taken in the form parse_url gives them,
// without brackets.
TEST(LoopbackHost, OnlyThisMachine) {
  for (const char* host : {"localhost", "::1", "127.0.0.1", "127.8.9.10"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"127.0.0.1.example", "128.0.0.1", "::2", "example.com", "", "[::1]"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(MediaType, OneTableByTheLastExtension) {
  struct Case {
    const char* name;
    // picture and video are narrower views of the same table. Case is ignored, a name without a
    // dot is taken whole as the extension, as "M4V" shows, and an unknown extension gives nothing
    // rather than a general type.
    std::optional<std::string_view> any, picture, video;
  } cases[] = {
      {"index.html", "text/html", std::nullopt, std::nullopt},
      {"assets/app.v2.JS", "text/javascript", std::nullopt, std::nullopt},
      {"a.PNG", "image/png", "image/png", std::nullopt},
      {".jpeg", "image/jpeg", "image/jpeg", std::nullopt},
      {"b.heif", "image/heic", "image/heic", std::nullopt},
      {"icon.svg", "image/svg+xml", std::nullopt, std::nullopt},  // a drawing, not a picture a provider reads
      {"clip.mp4", "video/mp4", std::nullopt, "video/mp4"},
      {"M4V", "video/x-m4v", std::nullopt, "video/x-m4v"},
      {"song.mp3", "audio/mpeg", std::nullopt, std::nullopt},
      {"clip.ogv", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_type_of(c.name), c.any) << c.name;
    EXPECT_EQ(picture_type_of(c.name), c.picture) << c.name;
    EXPECT_EQ(video_type_of(c.name), c.video) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::core
