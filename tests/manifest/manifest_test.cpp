/*
 * Checks the application's fixed identity, its access rules and its embedded page against values
 * written out here. Permissions are followed from the catalogue through their expansion into an
 * access table, whose checks answer with a scope that then judges addresses. The deployment tests
 * set environment variables and follow them into the host list, and from there into the access
 * scopes and the content policy. Those variables belong to the whole process, so each such test
 * clears them before reading the built-in values and again once it is done with them.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "manifest/catalogue.h"

namespace ostrel::manifest {
namespace {

// Filled by position: the companion origin with its scheme, two bare host names and the preview
// origin. Fixed hosts keep the access and policy tests independent of the environment.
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

  // What follows the hyphen up to the plus sign is the pre-release, and what follows the plus sign
  // is the build.
  auto pre = parse_version("1.2.3-beta.1+build5");
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->pre_release, "beta.1");
  EXPECT_EQ(pre->build, "build5");
  // The parser is strict: exactly three numbers, no leading zero as in 02.0.3, no letter in a
  // number, nothing empty after a hyphen and nothing before the first number.
  for (const char* bad : {"", "2.0", "2.0.3.4", "02.0.3", "2.x.3", "2.0.3-", "+2.0.3"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

TEST(Identity, ThePackageIdentityInTheContext) {
  PackageIdentity id = package_identity();
  EXPECT_EQ(id.name, "ostrelAI");
  EXPECT_EQ(id.package_program, "ostrelai");
  EXPECT_EQ(id.description, "OstrelAI 桌面客户端 —— 本地 AI 智能体工作台");
  EXPECT_NE(id.authors.find('@'), std::string::npos) << "a company name and a contact address: " << id.authors;
  // Compared as one tuple, so a failure shows all three numbers together.
  EXPECT_EQ((std::tuple{id.version.major, id.version.minor, id.version.patch}), (std::tuple{2u, 0u, 3u}));
  EXPECT_TRUE(id.version.pre_release.empty());
  EXPECT_TRUE(id.version.build.empty());

  // The context has to repeat the identity word for word, so it is compared with `id` and not with
  // the literals again.
  auto context = build_app_context(embedded_assets());
  EXPECT_EQ(context.package_name, id.name);
  EXPECT_EQ(context.package_program, id.package_program);
  EXPECT_EQ(context.authors, id.authors);
  EXPECT_EQ(context.description, id.description);
  // This is not a development build: the page only ever comes from the embedded assets.
  EXPECT_FALSE(development_url());
  EXPECT_TRUE(context.development_url.empty());
}

// Without decorations the system draws no title bar, so the page depends on window commands such
// as start_dragging, minimize and toggle_maximize, which the access table has to grant.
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
  // A command has one entry per window that may call it, so entries outnumber commands: 98
  // commands for two windows and 13 for main alone give 98 + 13 = 111 keys and 2 * 98 + 13 = 209
  // entries. The five command scopes are those of the http commands.
  for (const auto& [key, list] : a.allowed()) entries += list.size();
  EXPECT_EQ(a.allowed().size(), 111u);
  EXPECT_EQ(entries, 209u);
  EXPECT_EQ(a.command_scopes().size(), 5u);
}

// The table as it was written out by hand before it was resolved from the catalogue.
namespace hand_written {

// A facility and its command together make a key of the table, for example "plugin:event|listen".
struct Grant {
  std::string_view facility;
  std::vector<std::string_view> commands;
};

// The order matters: entries are compared as lists, and the resolved table has canvas before main.
constexpr std::string_view kBoth[] = {"canvas", "main"};

// What both windows may call, without a scope. A command added here widens the canvas window too;
// what main alone may do belongs in kMainOnly.
const Grant kSharedGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_focus",
      "set_title",
      "start_dragging",
      "theme",
      "title",
      "toggle_maximize"}},
};

struct MainOnly {
  std::string_view key;
  // The id of the scope that restricts the command, or empty when the entry has none of its own.
  std::optional<std::uint64_t> scope;
};

// The scope ids do not follow the order of the rows. They match the order in which http:default
// lists its commands: fetch, fetch_cancel, fetch_send, fetch_read_body, fetch_cancel_body are 1 to
// 5.
const MainOnly kMainOnly[] = {
    {"plugin:clipboard-manager|read_image", {}},
    {"plugin:clipboard-manager|read_text", {}},
    {"plugin:dialog|open", {}},
    {"plugin:dialog|save", {}},
    {"plugin:http|fetch", 1},
    {"plugin:http|fetch_cancel", 2},
    {"plugin:http|fetch_cancel_body", 5},
    {"plugin:http|fetch_read_body", 4},
    {"plugin:http|fetch_send", 3},
    {"plugin:opener|open_url", {}},
    {"plugin:opener|reveal_item_in_dir", {}},
    {"plugin:webview|create_webview_window", {}},
    {"plugin:window|unminimize", {}},
};

}  // namespace hand_written

// Both sides become the same kind of map, from key to a list of scope id and window, so one
// comparison finds missing grants, extra grants, wrong windows and wrong scopes.
TEST(AccessTable, TheTableResolvedFromTheCatalogueIsTheHandWrittenOne) {
  using Entries = std::vector<std::pair<std::optional<std::uint64_t>, std::string>>;
  std::map<std::string, Entries> expected;
  for (const auto& grant : hand_written::kSharedGrants) {
    for (auto command : grant.commands) {
      Entries entries;
      for (auto label : hand_written::kBoth) entries.emplace_back(std::nullopt, std::string(label));
      // For example "plugin:window|minimize" gets two entries without a scope, one for canvas and
      // one for main.
      expected[fmt::format("plugin:{}|{}", grant.facility, command)] = entries;
    }
  }
  // This assigns and does not append, so a key that stood in both tables would lose its canvas
  // entry; the two tables share no key.
  for (const auto& entry : hand_written::kMainOnly) expected[std::string(entry.key)] = {{entry.scope, "main"}};

  std::map<std::string, Entries> resolved;
  // Held in a variable so that what allowed() returns stays valid for the whole loop.
  const auto authority = access_authority(kHosts);
  for (const auto& [key, list] : authority.allowed()) {
    for (const auto& e : list) resolved[key].emplace_back(e.scope_id, e.window_pattern);
  }
  EXPECT_EQ(resolved, expected);
}

TEST(Catalogue, ManifestsPermissionsAndTheExpansionRule) {
  const auto& catalogue = permission_catalogue();
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : catalogue) {
    permissions += manifest.permissions.size();
    // Reset for each manifest: the rule that allow- entries come before deny- entries holds within
    // a manifest, not across the catalogue. Ids with neither prefix may stand anywhere.
    bool seen_deny = false;
    for (const auto& [id, p] : manifest.permissions) {
      if (id.starts_with("deny-")) seen_deny = true;
      EXPECT_FALSE(seen_deny && id.starts_with("allow-")) << key << ": " << id << " after a deny- entry";
    }
  }
  EXPECT_EQ(catalogue.size(), 14u);
  EXPECT_EQ(permissions, 369u);

  struct Case {
    const char* identifier;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
  };
  // An id need not name its command: dialog:allow-ask and dialog:deny-confirm both concern
  // "message", the first allowing it and the second denying it. For core ids the leading "core:"
  // goes and hyphens become underscores, so core:window:allow-set-always-on-top gives
  // plugin:window|set_always_on_top. Two of the rows expand to no command at all, which is a valid
  // result and not an error.
  const std::vector<Case> cases = {
      {"dialog:allow-ask", {"plugin:dialog|message"}, {}},
      {"dialog:deny-confirm", {}, {"plugin:dialog|message"}},
      {"opener:allow-default-urls", {}, {}},
      {"core:window:allow-set-always-on-top", {"plugin:window|set_always_on_top"}, {}},
      {"core:window:deny-set-always-on-top", {}, {"plugin:window|set_always_on_top"}},
      {"http:default",
       {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
        "plugin:http|fetch_cancel_body"},
       {}},
      {"clipboard-manager:default", {}, {}},
  };
  for (const auto& c : cases) {
    // An unknown id is reported as an error, so success is settled before the lists are read.
    auto e = expand_permission(catalogue, c.identifier);
    ASSERT_TRUE(e) << c.identifier << ": " << e.error();
    EXPECT_EQ(e->allowed, c.allowed) << c.identifier;
    EXPECT_EQ(e->denied, c.denied) << c.identifier;
  }
  auto urls = expand_permission(catalogue, "opener:allow-default-urls");
  // This permission grants no command; it only adds address patterns to the scope of its facility,
  // opener.
  EXPECT_EQ(urls->facility_scopes["opener"], (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  // Three ways to be unknown: a known manifest without that permission, a manifest that does not
  // exist and an id without a colon.
  for (const char* unknown : {"dialog:allow-ask-twice", "nothing:default", "no-colon"}) {
    EXPECT_FALSE(expand_permission(catalogue, unknown)) << unknown;
  }

  // core's default set: 92 commands, by facility, and nothing denied.
  auto core = expand_permission(catalogue, "core:default");
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(core->allowed.size(), 92u);
  EXPECT_TRUE(core->denied.empty());
  std::map<std::string, int> by_facility;
  // Cuts the facility out of the key. "plugin:" is 7 characters long, so in "plugin:app|name" the
  // bar is at 10 and the 10 - 7 = 3 characters from position 7 are "app".
  for (const auto& key : core->allowed) by_facility[key.substr(7, key.find('|') - 7)]++;
  // These add up to the 92 above. The access table grants both windows 34 window commands and this
  // set has 28, so at least six of them come from other permissions.
  EXPECT_EQ(by_facility, (std::map<std::string, int>{{"app", 8},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 28}}));
}

// The canvas window may handle windows and events but gets no network, dialog, clipboard or opener
// command and may not create webviews. Commands that were not granted, such as open_path,
// write_text and set_size, are refused to main as well, and a window label the table does not know
// gets nothing.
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
      {"plugin:dialog|save", "main", true},
      {"plugin:dialog|save", "canvas", false},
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
    // check() answers with a scope when the call is allowed and with nothing when it is not, so
    // having a value is the verdict.
    EXPECT_EQ(a.check(c.key, c.window, true).has_value(), c.allowed) << c.key << " from " << c.window;
  }
}

// Being allowed to call a command is the first step; the scope that comes back then decides which
// addresses it may be used with.
TEST(AccessTable, HttpAndOpenerScopes) {
  auto a = access_authority(kHosts);
  auto http = a.check("plugin:http|fetch", "main", true);
  ASSERT_TRUE(http.has_value());
  EXPECT_TRUE(http->permits_url("https://companion.example/api/x"));
  // The companion is given with https, so the same host over plain http is outside the scope.
  EXPECT_FALSE(http->permits_url("http://companion.example/api/x"));
  EXPECT_TRUE(http->permits_url("https://packages.bucket.example/ostrelai.deb"));
  // The third host is matched by its subdomains, one label deep: voice.oss.example passes and
  // a.b.oss.example does not.
  EXPECT_TRUE(http->permits_url("https://voice.oss.example/a.webm"));
  EXPECT_FALSE(http->permits_url("https://a.b.oss.example/a.webm"));
  EXPECT_FALSE(http->permits_url("https://127.0.0.1/"));

  auto opener = a.check("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(opener.has_value());
  // Web and mail addresses match the patterns of opener:allow-default-urls; file: and javascript:
  // match none of them.
  EXPECT_TRUE(opener->permits_url("https://docs.example.org/keys"));
  EXPECT_TRUE(opener->permits_url("mailto:help@example.org"));
  EXPECT_FALSE(opener->permits_url("file:///etc/passwd"));
  EXPECT_FALSE(opener->permits_url("javascript:alert(1)"));
}

TEST(Security, ContentPolicyKeepsScriptsToThePage) {
  std::string csp = content_security_policy(kHosts);
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  // The semicolon is part of the search, so 'self' must be the whole directive and any added
  // source makes this fail.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  // The companion appears twice, once for requests and once for web sockets, with wss derived from
  // its https.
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
  // Cleared first, so a value from the surrounding environment cannot pass for the built-in one.
  unsetenv("PINDLE_API");
  const std::string built_in = deployment_hosts().companion;
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_EQ(companion_base(), built_in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pindle_api ? c.pindle_api : "(unset)");
    if (c.pindle_api)
      setenv("PINDLE_API", c.pindle_api, 1);
    else
      unsetenv("PINDLE_API");
    EXPECT_EQ(deployment_hosts().companion, c.origin ? c.origin : built_in);
    if (c.pindle_api && *c.pindle_api) {
      EXPECT_EQ(companion_base(), c.pindle_api) << "used as set";
    }
  }
  unsetenv("PINDLE_API");
}

TEST(Deployment, ALoopbackBaseAdmitsOnlyItsOwnOrigin) {
  // A copy, since kHosts is shared by the other tests.
  DeploymentHosts hosts = kHosts;
  hosts.companion = "http://127.0.0.1:47124";
  auto a = access_authority(hosts);
  auto http = a.check("plugin:http|fetch", "main", true);
  ASSERT_TRUE(http.has_value());
  EXPECT_TRUE(http->permits_url("http://127.0.0.1:47124/api/version"));
  // The port is part of the origin. Another port fails, and so does the address without one, which
  // means port 80.
  EXPECT_FALSE(http->permits_url("http://127.0.0.1:47125/api/version"));
  EXPECT_FALSE(http->permits_url("http://127.0.0.1/api/version"));
  EXPECT_FALSE(http->permits_url("http://companion.example/api/x"));
  // Changing the companion leaves the other hosts as they were, still over https.
  EXPECT_TRUE(http->permits_url("https://packages.bucket.example/ostrelai.deb"));
  std::string csp = content_security_policy(hosts);
  // Plain http gives ws here, as https gives wss.
  EXPECT_NE(csp.find("connect-src 'self' asset: http://127.0.0.1:47124 ws://127.0.0.1:47124"), std::string::npos)
      << csp;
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
  // Base and origin are equal here, so the built-in base has no path of its own.
  EXPECT_EQ(deployment_hosts().preview, built_in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    if (c.setting)
      setenv("OSTRELAI_PREVIEW_BASE", c.setting, 1);
    else
      unsetenv("OSTRELAI_PREVIEW_BASE");
    EXPECT_EQ(preview_base(), c.base ? c.base : built_in);
    DeploymentHosts hosts = deployment_hosts();
    EXPECT_EQ(hosts.preview, c.origin ? c.origin : built_in);
    std::string csp = content_security_policy(hosts);
    // Returns one directive, from its name up to the next semicolon, or an empty string when it is
    // absent. For the last directive there is no semicolon, the length becomes very large and
    // substr stops at the end of the text.
    auto directive = [&](std::string_view name) {
      auto at = csp.find(name);
      return at == std::string::npos ? std::string() : csp.substr(at, csp.find(';', at) - at);
    };
    // The leading space makes the match begin at a source of its own and not in the middle of
    // another one.
    EXPECT_NE(directive("img-src").find(" " + hosts.preview), std::string::npos) << csp;
    // Pictures may come from the preview host, but requests, media and scripts may not, so the
    // origin must be missing from these three directives.
    EXPECT_EQ(directive("connect-src").find(hosts.preview), std::string::npos) << csp;
    EXPECT_EQ(directive("media-src").find(hosts.preview), std::string::npos) << csp;
    EXPECT_EQ(directive("script-src").find(hosts.preview), std::string::npos) << csp;
  }
  // A loopback base admits exactly its own origin, not the host's other ports.
  setenv("OSTRELAI_PREVIEW_BASE", "http://127.0.0.1:47200", 1);
  std::string csp = content_security_policy(deployment_hosts());
  // A space right after the host would mean a source without a port, and ":*" below would mean all
  // ports.
  EXPECT_EQ(csp.find("http://127.0.0.1 "), std::string::npos) << csp;
  EXPECT_EQ(csp.find("http://127.0.0.1:*"), std::string::npos) << csp;
  // Cleared before the context is built, because the next line expects the built-in base.
  unsetenv("OSTRELAI_PREVIEW_BASE");
  EXPECT_EQ(build_app_context(embedded_assets()).preview_base, built_in);
}

TEST(Context, CarriesThePageAndTheIcon) {
  auto context = build_app_context(embedded_assets());
  EXPECT_EQ(context.version, "2.0.3");
  ASSERT_EQ(context.windows.size(), 1u);
  // RGBA takes four bytes per pixel, so 4096 bytes are 1024 pixels, as in an icon of 32 by 32.
  EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
  // The bare "/" must lead to the index page; the root element is what shows that it is the page.
  auto index = shell::serve_asset(context.assets, "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string::npos);
  EXPECT_TRUE(context.assets.find("/ostrel_avatar.png") != nullptr);
}

TEST(Context, TheAssetTableHoldsTheOnDemandModulesAsTheirOwnFiles) {
  auto context = build_app_context(embedded_assets());
  // Matches by beginning and end because the part of the name between them is not fixed. A screen
  // merged into the main script would have no entry of its own and be reported missing.
  auto has = [&](std::string_view prefix, std::string_view suffix) {
    for (const auto& e : context.assets.entries()) {
      if (e.key.starts_with(prefix) && e.key.ends_with(suffix)) return true;
    }
    return false;
  };
  // The screens the page loads when they first show, each a module of its own.
  for (std::string_view module :
       {"/assets/Workbench-", "/assets/WorkPage-", "/assets/UserSettingsModal-", "/assets/EcommercePane-",
        "/assets/FreePane-", "/assets/PosterPane-", "/assets/SetPane-", "/assets/TryonPane-"}) {
    EXPECT_TRUE(has(module, ".js")) << module;
  }
  EXPECT_TRUE(has("/assets/index-", ".js")) << "the main script";
  // Sounds and pictures have fixed names, so unlike the scripts they are looked up by their exact
  // key.
  for (std::string_view sound : {"bell", "chime", "ding", "drop", "pop", "rising", "soft", "tap", "triple", "wood"}) {
    EXPECT_TRUE(context.assets.find(fmt::format("/notify/{}.mp3", sound)) != nullptr) << sound;
  }
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(context.assets.find(fmt::format("/assets/supervisor/normalized/supervisor-{}.png", i)) != nullptr) << i;
  }
  EXPECT_TRUE(context.assets.find("/assets/supervisor/normalized/manifest.json") != nullptr);
  auto sound = shell::serve_asset(context.assets, "/notify/soft.mp3");
  ASSERT_TRUE(sound.has_value());
  // An MP3 begins either with an ID3 tag or with a frame whose first byte is 0xff. The cast is
  // needed because a signed char holds that byte as -1, which would not equal 0xff.
  EXPECT_TRUE(sound->bytes.starts_with("ID3") || static_cast<unsigned char>(sound->bytes[0]) == 0xff);
}

}  // namespace
}  // namespace ostrel::manifest
