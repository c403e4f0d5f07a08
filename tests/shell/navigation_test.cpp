// What a view does with a navigation before anything loads, and the event script's own
// origin check, run in a real JavaScript engine.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "shell/listeners.h"
#include "shell/navigation.h"

namespace ostrel::shell {
namespace {

constexpr const char* kOrigin = "ostrelai://localhost";

TEST(Navigation, OnlyOurPagesLoadAndOnlyFollowedWebLinksLeave) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window;
    bool clicked;
    bool gesture;
    V verdict;
  };
  const Case cases[] = {
      {"ostrelai://localhost/index.html", false, false, false, V::Load},
      {"ostrelai://localhost", false, false, false, V::Load},
      {"ostrelai://localhost/index.html?window=canvas&id=1", false, true, true, V::Load},
      {"about:blank", false, false, false, V::Load},
      {"about:srcdoc", false, false, false, V::Load},
      // Script, forms, meta refresh, redirects and history reach here unclicked.
      {"http://127.0.0.1:8080/admin/shutdown", false, false, false, V::Refuse},
      {"http://127.0.0.1:8080/admin/shutdown", false, false, true, V::Refuse},
      {"https://example.com/", false, false, false, V::Refuse},
      // Look-alikes of our origin.
      {"ostrelai://localhost.evil.example/", false, false, false, V::Refuse},
      {"ostrelai://localhost:81/index.html", false, false, false, V::Refuse},
      {"ostrelai://other/index.html", false, false, false, V::Refuse},
      {"blob:ostrelai://localhost/3f1c", false, false, false, V::Refuse},
      {"data:text/html,<p>x</p>", false, false, false, V::Refuse},
      {"asset://localhost/%2Ftmp%2Fa.html", false, false, false, V::Refuse},
      {"file:///etc/passwd", false, true, true, V::Refuse},
      {"javascript:alert(1)", false, true, true, V::Refuse},
      {"about:config", false, false, false, V::Refuse},
      // A link the user follows opens in the desktop's browser, web schemes only.
      {"https://example.com/docs", false, true, true, V::OpenExternally},
      {"http://example.com/docs", false, true, true, V::OpenExternally},
      // A script's a.click() or dispatched click is a followed link without the engine's word
      // that the user's input started it: it stays in the page, and so does a new window.
      {"https://example.com/?d=page-data", false, true, false, V::Refuse},
      {"http://192.168.1.1/apply.cgi?x=1", false, true, false, V::Refuse},
      {"https://example.com/", true, true, false, V::Refuse},
      {"mailto:someone@example.com", false, true, true, V::Refuse},
      {"tel:+4912345", false, true, true, V::Refuse},
      // Another window: never ours; a web page the user asked for goes to the browser.
      {"https://example.com/", true, true, true, V::OpenExternally},
      {"https://example.com/", true, false, true, V::OpenExternally},
      {"https://example.com/", true, false, false, V::Refuse},
      {"ostrelai://localhost/index.html", true, true, true, V::Refuse},
      {"data:text/html,x", true, true, true, V::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uri << " new_window=" << c.new_window << " clicked=" << c.clicked
                                    << " gesture=" << c.gesture);
    NavigationRequest request{
        .uri = c.uri, .new_window = c.new_window, .link_clicked = c.clicked, .user_gesture = c.gesture};
    EXPECT_EQ(decide_navigation(request, kOrigin), c.verdict);
  }
}

TEST(Navigation, TheBridgeServesOurPagesButNoCanvasDocument) {
  struct Case {
    const char* uri;
    bool page_script;
  };
  const Case cases[] = {
      {"ostrelai://localhost/index.html", true},
      {"ostrelai://localhost", true},
      {"ostrelai://localhost/index.html?window=canvas&id=1", true},
      {"ostrelai://localhost/__canvas/0123456789abcdef0123456789abcdef", false},
      {"ostrelai://localhost/__canvas/0123456789abcdef0123456789abcdef?x=1#y", false},
      {"ostrelai://localhost/__canvas/", false},
      {"ostrelai://localhost.evil/index.html", false},
      {"https://example.com/__canvas/x", false},
      {"about:srcdoc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_shell_page_uri(c.uri, kOrigin), c.page_script) << c.uri;
}

TEST(Navigation, LogLinesKeepTheSchemeAndHostOnly) {
  struct Case {
    const char* uri;
    const char* logged;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/admin/shutdown?token=abc", "http://127.0.0.1:9/…"},
      {"https://user:pw@example.com/x#frag", "https://example.com/…"},
      {"https://example.com", "https://example.com"},
      {"data:text/html,<secret>", "data:…"},
      {"no scheme at all", "(no scheme)"},
  };
  for (const Case& c : cases) EXPECT_EQ(uri_for_log(c.uri), c.logged) << c.uri;
}

// Runs the delivery script in a global object made to look like a document at `href`
// parts; answers what the page's callback received ("" for nothing).
std::string deliver_in(const char* protocol, const char* host, bool top, const char* pathname = "/index.html",
                       const std::string& data = R"({"event":"e","id":3,"payload":{"n":1}})") {
  JSCContext* js = jsc_context_new();
  std::string setup = std::string("var window = globalThis; var received = '';") + "var location = {protocol: '" +
                      protocol + "', host: '" + host + "', pathname: '" + pathname + "'};" +
                      (top ? "window.top = window;" : "window.top = {};") +
                      "window.__SHELL_INTERNALS__ = {__deliver: function (id, data) {"
                      " received = id + ':' + JSON.stringify(data); }};";
  g_object_unref(jsc_context_evaluate(js, setup.c_str(), -1));
  std::string script = delivery_script(7, data);
  g_object_unref(jsc_context_evaluate(js, script.c_str(), -1));
  EXPECT_EQ(jsc_context_get_exception(js), nullptr);
  JSCValue* received = jsc_context_evaluate(js, "received", -1);
  char* text = jsc_value_to_string(received);
  std::string out = text ? text : "";
  g_free(text);
  g_object_unref(received);
  g_object_unref(js);
  return out;
}

TEST(EventDelivery, TheScriptHandsTheEventOverOnlyInOurTopFrame) {
  EXPECT_EQ(deliver_in("ostrelai:", "localhost", true), R"(7:{"event":"e","id":3,"payload":{"n":1}})");
  EXPECT_EQ(deliver_in("http:", "127.0.0.1:8080", true), "");
  EXPECT_EQ(deliver_in("ostrelai:", "localhost.evil", true), "");
  EXPECT_EQ(deliver_in("data:", "", true), "");
  EXPECT_EQ(deliver_in("ostrelai:", "localhost", false), "");
  // A canvas document in the top frame may have put a look-alike shell object there itself.
  EXPECT_EQ(deliver_in("ostrelai:", "localhost", true, "/__canvas/0123456789abcdef0123456789abcdef"), "");
}

// A payload built as a record reaches the page's callback with its keys in their declared
// order; one assembled as a plain value, in byte order.
TEST(EventDelivery, ThePayloadKeepsTheOrderOfItsKeys) {
  core::OrderedJson record = {{"state", "failed"}, {"attempt", 2}, {"error", {{"kind", "k"}, {"message", "m"}}}};
  std::string data = delivery_data("bq:state", 4, record);
  EXPECT_EQ(
      data,
      R"({"event":"bq:state","id":4,"payload":{"state":"failed","attempt":2,"error":{"kind":"k","message":"m"}}})");
  EXPECT_EQ(deliver_in("ostrelai:", "localhost", true, "/index.html", data), "7:" + data);
  EXPECT_EQ(delivery_data("x", 1, core::Json{{"state", "s"}, {"attempt", 1}}),
            R"({"event":"x","id":1,"payload":{"attempt":1,"state":"s"}})");
}

// Runs the page script in a global object made to look like a top-frame document at
// `pathname` of our scheme. The page's messages are kept in `sent`, each answered with 1;
// `listened` says whether the script listened to the document.
JSCContext* script_page_at(const char* pathname, const PageScriptValues& values) {
  JSCContext* js = jsc_context_new();
  std::string setup = std::string("var window = globalThis; var listened = false; var sent = [];") +
                      "var location = {protocol: 'ostrelai:', host: 'localhost', pathname: '" + pathname + "'};" +
                      "window.top = window;"
                      "window.webkit = {messageHandlers: {ostrelShell: {postMessage: function (m) {"
                      "  sent.push(JSON.parse(m)); return Promise.resolve('{\"ok\":1}'); }}}};"
                      "var document = {addEventListener: function () { listened = true; }};";
  g_object_unref(jsc_context_evaluate(js, setup.c_str(), -1));
  std::string script = page_script(values);
  g_object_unref(jsc_context_evaluate(js, script.c_str(), -1));
  EXPECT_EQ(jsc_context_get_exception(js), nullptr);
  return js;
}

std::string text_of(JSCContext* js, const std::string& code) {
  JSCValue* v = jsc_context_evaluate(js, code.c_str(), -1);
  char* s = jsc_value_to_string(v);
  std::string out = s;
  g_free(s);
  g_object_unref(v);
  return out;
}

// Whether the page script set the shell up at `pathname`.
bool script_set_up_at(const char* pathname) {
  JSCContext* js = script_page_at(pathname, {.key = "k", .label = "main", .companion_base = "", .preview_base = ""});
  bool out = text_of(js, "typeof window.__SHELL_INTERNALS__ === 'object' && listened") == "true";
  g_object_unref(js);
  return out;
}

TEST(PageScript, SetsUpInOurPagesOnlyAndNeverInACanvasDocument) {
  EXPECT_TRUE(script_set_up_at("/index.html"));
  EXPECT_TRUE(script_set_up_at("/"));
  EXPECT_FALSE(script_set_up_at("/__canvas/0123456789abcdef0123456789abcdef"));
}

// The early calls go out as the script runs, with the launch key, and each answer is
// taken once: a later taker (a reload of the screen's state, a second mount) asks itself.
TEST(PageScript, AsksTheEarlyCallsAtOnceAndHandsEachAnswerOutOnce) {
  std::vector<std::string> early = {"get_first_run_state", "firstrun_status"};
  JSCContext* js = script_page_at(
      "/", {.key = "k1", .label = "main", .companion_base = "", .preview_base = "", .early_calls = early});
  EXPECT_EQ(text_of(js, "sent.map(function (m) { return m.k + ' ' + m.c + ' ' + JSON.stringify(m.a); }).join('; ')"),
            "k1 get_first_run_state {}; k1 firstrun_status {}");
  auto take = [&](const char* cmd) {
    return text_of(js, std::string("String(__SHELL_INTERNALS__.early('") + cmd + "') instanceof Promise)");
  };
  EXPECT_EQ(take("firstrun_status"), "true");
  EXPECT_EQ(take("firstrun_status"), "false");
  EXPECT_EQ(take("get_first_run_state"), "true");
  EXPECT_EQ(take("providers_list"), "false");
  EXPECT_EQ(text_of(js, "String(sent.length)"), "2");
  g_object_unref(js);
}

TEST(FileDrags, OnlyFileListsFromOutsideTheViewBecomeShellDrops) {
  // A card dragged inside the page must reach the page's own drop handlers; the GTK drag
  // of an HTML drag offers the page's types, and a browser's link drag offers text only.
  struct Case {
    bool in_view;
    std::vector<std::string> targets;
    bool claimed;
  };
  const Case cases[] = {
      {false, {"text/uri-list"}, true},
      {false, {"x-special/gnome-copied-files", "text/uri-list", "text/plain"}, true},
      {true, {"text/uri-list", "application/x-ostrel-asset"}, false},
      {true, {"application/x-ostrel-asset", "text/plain"}, false},
      {false, {"text/plain", "UTF8_STRING"}, false},
      {false, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claims_file_drag(c.in_view, c.targets), c.claimed) << c.in_view << " " << c.targets.size();
  }
}

}  // namespace
}  // namespace ostrel::shell
