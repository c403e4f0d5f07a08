#pragma once
// Documents that a window shows in its sandboxed canvas frames. A frame that runs an
// agent's script needs a document of its own origin with its own policy header (an
// inline document would inherit the page's policy and run nothing), so the page hands
// the document text here and loads it back by a random address that only its own
// window can read.
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

inline constexpr std::size_t kCanvasDocMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kCanvasDocsPerWindow = 24;
inline constexpr std::string_view kCanvasDocPrefix = "/__canvas/";

// The canvas frames' policies: an opaque origin of its own (the policy's sandbox, as the
// frame's), no network but https, inline script only when the document is an HTML canvas.
std::string canvas_base_policy();
std::string canvas_html_policy();

struct CanvasDoc {
  std::string html;
  std::string csp;
};

// What the app scheme answers for a canvas document path.
struct CanvasDocAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class CanvasDocuments {
 public:
  // Keeps the document for `window` and answers its address; the oldest of the window's
  // documents goes when it holds more than kCanvasDocsPerWindow.
  std::expected<std::string, std::string> publish(std::string_view window, std::string html, bool script);
  // Forgets the document at `url` (an address or a path) of `window`; true when it was there.
  bool release(std::string_view window, std::string_view url);
  std::optional<CanvasDoc> find(std::string_view window, std::string_view path) const;
  // Every document of a window goes with it.
  void forget(std::string_view window);
  std::size_t count(std::string_view window) const;

 private:
  struct Entry {
    std::string token;
    CanvasDoc doc;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Entry>, std::less<>> windows_;
};

// The program's one store (the scheme handler and the page commands share it).
CanvasDocuments& canvas_documents();

// True for a path of the canvas document route.
bool is_canvas_doc_path(std::string_view path);
// The answer for `path` asked by `window`: the document with its headers, or 404 (never
// the page's fallback).
CanvasDocAnswer canvas_doc_answer(const CanvasDocuments& docs, std::string_view window, std::string_view path);

}  // namespace ostrel::shell
