#include "manifest/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace ostrel::manifest {
namespace {

const DeploymentHosts kHosts{"https://companion.example", "packages.bucket.example", "oss.example",
                             "https://preview.example"};

TEST(Identity, VersionAndNames) {
  EXPECT_EQ(app_version(), "2.0.3");
  auto v = parse_version(app_version());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_TRUE(v->pre_release.empty());
  EXPECT_TRUE(v->build.empty());
  EXPECT_EQ(identifier(), "com.quennet.ostrelai");
  EXPECT_EQ(product_name(), "ostrelAI");

  auto pre = parse_version("1.2.3-beta.1+build5");
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->pre_release, "beta.1");
  EXPECT_EQ(pre->build, "build5");
  for (const char* bad : {"", "2.0", "2.0.3.4", "02.0.3", "2.x.3", "2.0.3-", "+2.0.3"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

TEST(Window, TheMainWindowDefinition) {
  auto w = main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "OstrelAI");
  EXPECT_EQ(w.width, 1380);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 998);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.center);
}

TEST(AccessTable, HoldsTheResolvedGrants) {
  auto a = access_authority(kHosts);
  std::size_t entries = 0;
  for (const auto& [key, list] : a.allowed()) entries += list.size();
  EXPECT_EQ(a.allowed().size(), 110u);
  EXPECT_EQ(entries, 208u);
  EXPECT_EQ(a.command_scopes().size(), 5u);
}

TEST(AccessTable, WhoMayCallWhat) {
  auto a = access_authority(kHosts);
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  } cases[] = {
      {"plugin:http|fetch", "canvas", false},
      {"plugin:http|fetch", "main", true},
      {"plugin:http|fetch_read_body", "main", true},
      {"plugin:opener|open_path", "main", false},
      {"plugin:opener|open_path", "canvas", false},
      {"plugin:opener|open_url", "main", true},
      {"plugin:opener|open_url", "canvas", false},
      {"plugin:clipboard-manager|write_text", "main", false},
      {"plugin:clipboard-manager|read_text", "canvas", false},
      {"plugin:dialog|save", "main", false},
      {"plugin:dialog|open", "main", true},
      {"plugin:dialog|open", "canvas", false},
      {"plugin:window|unminimize", "canvas", false},
      {"plugin:window|unminimize", "main", true},
      {"plugin:window|minimize", "canvas", true},
      {"plugin:window|start_dragging", "canvas", true},
      {"plugin:webview|create_webview_window", "canvas", false},
      {"plugin:event|emit_to", "canvas", true},
      {"plugin:window|set_size", "main", false},
      {"plugin:event|listen", "other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.check(c.key, c.window, true).has_value(), c.allowed) << c.key << " from " << c.window;
  }
}

TEST(AccessTable, HttpAndOpenerScopes) {
  auto a = access_authority(kHosts);
  auto http = a.check("plugin:http|fetch", "main", true);
  ASSERT_TRUE(http.has_value());
  EXPECT_TRUE(http->permits_url("https://companion.example/api/x"));
  EXPECT_FALSE(http->permits_url("http://companion.example/api/x"));
  EXPECT_TRUE(http->permits_url("https://packages.bucket.example/ostrelai.deb"));
  EXPECT_TRUE(http->permits_url("https://voice.oss.example/a.webm"));
  EXPECT_FALSE(http->permits_url("https://a.b.oss.example/a.webm"));
  EXPECT_FALSE(http->permits_url("https://127.0.0.1/"));

  auto opener = a.check("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(opener.has_value());
  EXPECT_TRUE(opener->permits_url("https://docs.example.org/keys"));
  EXPECT_TRUE(opener->permits_url("mailto:help@example.org"));
  EXPECT_FALSE(opener->permits_url("file:///etc/passwd"));
  EXPECT_FALSE(opener->permits_url("javascript:alert(1)"));
}

TEST(Security, ContentPolicyKeepsScriptsToThePage) {
  std::string csp = content_security_policy(kHosts);
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' asset: https://companion.example wss://companion.example"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(Deployment, OneCompanionBaseFromTheEnvironment) {
  struct Case {
    const char* pindle_api;  // nullptr: unset
    const char* origin;      // the companion origin; nullptr: the built-in one
  } cases[] = {
      {"https://stand-in.example", "https://stand-in.example"},
      {"https://stand-in.example/api/", "https://stand-in.example"},
      {"http://127.0.0.1:47124", "http://127.0.0.1:47124"},
      {"http://LOCALHOST:9/", "http://localhost:9"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://stand-in.example", nullptr},
      {"http://127.0.0.1.evil.example", nullptr},
      {"http://user@127.0.0.1:1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  unsetenv("PINDLE_API");
  const std::string built_in = deployment_hosts().companion;
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_EQ(companion_base(), built_in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pindle_api ? c.pindle_api : "(unset)");
    if (c.pindle_api) setenv("PINDLE_API", c.pindle_api, 1);
    else unsetenv("PINDLE_API");
    EXPECT_EQ(deployment_hosts().companion, c.origin ? c.origin : built_in);
    if (c.pindle_api && *c.pindle_api) EXPECT_EQ(companion_base(), c.pindle_api) << "used as set";
  }
  unsetenv("PINDLE_API");
}

TEST(Deployment, ALoopbackBaseAdmitsOnlyItsOwnOrigin) {
  DeploymentHosts hosts = kHosts;
  hosts.companion = "http://127.0.0.1:47124";
  auto a = access_authority(hosts);
  auto http = a.check("plugin:http|fetch", "main", true);
  ASSERT_TRUE(http.has_value());
  EXPECT_TRUE(http->permits_url("http://127.0.0.1:47124/api/version"));
  EXPECT_FALSE(http->permits_url("http://127.0.0.1:47125/api/version"));
  EXPECT_FALSE(http->permits_url("http://127.0.0.1/api/version"));
  EXPECT_FALSE(http->permits_url("http://companion.example/api/x"));
  EXPECT_TRUE(http->permits_url("https://packages.bucket.example/ostrelai.deb"));
  std::string csp = content_security_policy(hosts);
  EXPECT_NE(csp.find("connect-src 'self' asset: http://127.0.0.1:47124 ws://127.0.0.1:47124"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("http://companion.example"), std::string::npos);
}

TEST(Deployment, OnePreviewBaseAdmittedForPicturesOnly) {
  struct Case {
    const char* setting;  // OSTRELAI_PREVIEW_BASE; nullptr: unset
    const char* base;     // nullptr: the built-in one
    const char* origin;   // nullptr: the built-in one
  } cases[] = {
      {"https://cdn.example/previews/", "https://cdn.example/previews", "https://cdn.example"},
      {"http://127.0.0.1:47200", "http://127.0.0.1:47200", "http://127.0.0.1:47200"},
      {"http://127.0.0.1:47200//", "http://127.0.0.1:47200", "http://127.0.0.1:47200"},
      {"http://cdn.example", nullptr, nullptr},
      {"http://127.0.0.1.evil.example:1", nullptr, nullptr},
      {"file:///tmp/previews", nullptr, nullptr},
      {"", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  unsetenv("OSTRELAI_PREVIEW_BASE");
  const std::string built_in = preview_base();
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_EQ(deployment_hosts().preview, built_in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    if (c.setting) setenv("OSTRELAI_PREVIEW_BASE", c.setting, 1);
    else unsetenv("OSTRELAI_PREVIEW_BASE");
    EXPECT_EQ(preview_base(), c.base ? c.base : built_in);
    DeploymentHosts hosts = deployment_hosts();
    EXPECT_EQ(hosts.preview, c.origin ? c.origin : built_in);
    std::string csp = content_security_policy(hosts);
    auto directive = [&](std::string_view name) {
      auto at = csp.find(name);
      return at == std::string::npos ? std::string() : csp.substr(at, csp.find(';', at) - at);
    };
    EXPECT_NE(directive("img-src").find(" " + hosts.preview), std::string::npos) << csp;
    EXPECT_EQ(directive("connect-src").find(hosts.preview), std::string::npos) << csp;
    EXPECT_EQ(directive("media-src").find(hosts.preview), std::string::npos) << csp;
    EXPECT_EQ(directive("script-src").find(hosts.preview), std::string::npos) << csp;
  }
  // A loopback base admits exactly its own origin, not the host's other ports.
  setenv("OSTRELAI_PREVIEW_BASE", "http://127.0.0.1:47200", 1);
  std::string csp = content_security_policy(deployment_hosts());
  EXPECT_EQ(csp.find("http://127.0.0.1 "), std::string::npos) << csp;
  EXPECT_EQ(csp.find("http://127.0.0.1:*"), std::string::npos) << csp;
  unsetenv("OSTRELAI_PREVIEW_BASE");
  EXPECT_EQ(build_app_context(embedded_assets()).preview_base, built_in);
}

TEST(Context, CarriesThePageAndTheIcon) {
  auto context = build_app_context(embedded_assets());
  EXPECT_EQ(context.version, "2.0.3");
  ASSERT_EQ(context.windows.size(), 1u);
  EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
  auto index = shell::serve_asset(context.assets, "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string::npos);
  EXPECT_TRUE(context.assets.find("/ostrel_avatar.png") != nullptr);
}

}  // namespace
}  // namespace ostrel::manifest
