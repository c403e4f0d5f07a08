/*
 * Checks how published canvas documents are served, kept and dropped. Each test publishes pages
 * under a window label, cuts the returned address down to its path and asks canvas_doc_answer for
 * that path as some window, then reads the status, body or headers of the answer. Two tests
 * compare the Content-Security-Policy with the kind of document or split it into directives. The
 * last one fills a window's store beyond its limit, then releases, oversizes and forgets, so its
 * steps depend on the state the earlier ones left.
 */
#include "shell/canvas_docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrel::shell {
namespace {

std::string header(const CanvasDocAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return {};
}

std::string path_of(const std::string& url) { return url.substr(url.find("/__canvas/")); }

// The policy's directives, each with its outer spaces trimmed.
std::vector<std::string> directives(const std::string& policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last piece has no ';' after it, so end becomes size() and the next start, size() + 1, ends
  // the loop. For "a; b" start goes 0, 2, 5 and the result is "a", "b".
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::string d = policy.substr(start, end - start);
    // A piece of spaces alone is emptied here, as npos erases it whole; the next line then
    // computes npos + 1, which is 0, and erases nothing.
    d.erase(0, d.find_first_not_of(' '));
    d.erase(d.find_last_not_of(' ') + 1);
    if (!d.empty()) out.push_back(d);
    start = end + 1;
  }
  return out;
}

TEST(CanvasDocuments, ServesEachDocumentWithThePolicyOfItsKindToItsWindowOnly) {
  CanvasDocuments docs;
  auto html = docs.publish("main", "<p>script</p>", true);
  auto text = docs.publish("main", "<pre>text</pre>", false);
  ASSERT_TRUE(html && text);
  EXPECT_TRUE(html->starts_with("ostrelai://localhost/__canvas/"));
  EXPECT_EQ(html->size(), std::string("ostrelai://localhost/__canvas/").size() + 32);
  EXPECT_NE(*html, *text);

  auto a = canvas_doc_answer(docs, "main", path_of(*html));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>script</p>");
  EXPECT_EQ(header(a, "Content-Security-Policy"), canvas_html_policy());
  EXPECT_NE(header(a, "Content-Security-Policy").find("script-src 'unsafe-inline' https:"), std::string::npos);
  EXPECT_EQ(header(a, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(a, "Cache-Control"), "no-store");
  EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");

  auto b = canvas_doc_answer(docs, "main", path_of(*text));
  EXPECT_EQ(header(b, "Content-Security-Policy"), canvas_base_policy());
  EXPECT_EQ(header(b, "Content-Security-Policy").find("script-src"), std::string::npos);

  // Another window, an unknown token, a bare prefix: 404, never the page.
  struct Case {
    const char* window;
    std::string path;
  } refused[] = {
      {"canvas", path_of(*html)},
      {"main", "/__canvas/00000000000000000000000000000000"},
      {"main", "/__canvas/"},
      {"", path_of(*html)},
  };
  for (const auto& c : refused) {
    auto r = canvas_doc_answer(docs, c.window, c.path);
    EXPECT_EQ(r.status, 404) << c.window << " " << c.path;
    // The refused requests include the html page's own path, and that page's body holds "script",
    // so a leaked page would show here.
    EXPECT_EQ(r.body.find("script"), std::string::npos);
    EXPECT_TRUE(header(r, "Content-Security-Policy").empty());
  }
}

// Shown anywhere but its frame (the top frame, a window of its own), a document is still
// an opaque origin: the answer's own policy sandboxes it as the frame does.
TEST(CanvasDocuments, EveryAnswerSandboxesItsDocumentAsTheFrameDoes) {
  CanvasDocuments docs;
  for (bool script : {true, false}) {
    SCOPED_TRACE(script ? "html" : "text");
    auto url = docs.publish("main", "<p>doc</p>", script);
    ASSERT_TRUE(url);
    auto answer = canvas_doc_answer(docs, "main", path_of(*url));
    ASSERT_EQ(answer.status, 200);
    auto policy = directives(header(answer, "Content-Security-Policy"));
    // Matches the bare directive or one followed by a space, so another name that merely begins
    // with "sandbox" is not counted.
    auto sandboxes = std::count_if(policy.begin(), policy.end(),
                                   [](const std::string& d) { return d == "sandbox" || d.starts_with("sandbox "); });
    EXPECT_EQ(sandboxes, 1);
    EXPECT_NE(std::find(policy.begin(), policy.end(), "sandbox allow-scripts allow-forms"), policy.end())
        << header(answer, "Content-Security-Policy");
    // Never same-origin, never the top window: either would hand it the app's origin or page.
    EXPECT_EQ(header(answer, "Content-Security-Policy").find("allow-same-origin"), std::string::npos);
    EXPECT_EQ(header(answer, "Content-Security-Policy").find("allow-top-navigation"), std::string::npos);
  }
}

TEST(CanvasDocuments, KeepsTwentyFourPerWindowRefusesTooLargeAndGoesWithTheWindow) {
  CanvasDocuments docs;
  std::string first = *docs.publish("canvas", "doc 0", true);
  std::string second;
  // Together with doc 0 this makes 25 documents, one over the limit: doc 0 is dropped as the
  // oldest and doc 1 becomes the oldest kept.
  for (int i = 1; i < 25; ++i) {
    auto url = docs.publish("canvas", "doc " + std::to_string(i), true);
    ASSERT_TRUE(url);
    if (i == 1) second = *url;
  }
  EXPECT_EQ(docs.count("canvas"), 24u);
  EXPECT_EQ(canvas_doc_answer(docs, "canvas", path_of(first)).status, 404);
  EXPECT_EQ(canvas_doc_answer(docs, "canvas", path_of(second)).body, "doc 1");

  // Release by address; another window cannot release it.
  EXPECT_FALSE(docs.release("main", second));
  EXPECT_TRUE(docs.release("canvas", second));
  EXPECT_FALSE(docs.release("canvas", second));
  EXPECT_EQ(canvas_doc_answer(docs, "canvas", path_of(second)).status, 404);

  auto big = docs.publish("canvas", std::string(kCanvasDocMaxBytes + 1, 'x'), false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "画布文档太大（5242881 字节，上限 5242880）");
  // Exactly the limit is accepted; one byte more was refused above.
  EXPECT_TRUE(docs.publish("canvas", std::string(kCanvasDocMaxBytes, 'x'), false));

  docs.publish("main", "kept", false);
  docs.forget("canvas");
  EXPECT_EQ(docs.count("canvas"), 0u);
  EXPECT_EQ(docs.count("main"), 1u);
}

}  // namespace
}  // namespace ostrel::shell
