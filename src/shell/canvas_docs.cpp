#include "shell/canvas_docs.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/url.h"
#include "shell/shell_contract.h"

namespace ostrel::shell {

std::string canvas_base_policy() {
  // The sandbox makes the document an opaque origin of its own wherever it is shown, not
  // only inside the page's sandboxed frame: it never gets the app origin's storage or pages.
  return "sandbox allow-scripts allow-forms; default-src 'none'; style-src 'unsafe-inline' https:; img-src data: blob: https: http:; "
         "media-src data: blob: https:; frame-src https:; font-src data: https:; connect-src https:";
}

std::string canvas_html_policy() { return canvas_base_policy() + "; script-src 'unsafe-inline' https:"; }

static std::string token_of(std::string_view url) {
  // An address of our scheme or a bare path; a query or fragment is not part of it.
  std::string path(url);
  if (auto parts = core::parse_url(url)) path = parts->target;
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  if (!path.starts_with(kCanvasDocPrefix)) return {};
  return path.substr(kCanvasDocPrefix.size());
}
bool is_canvas_doc_path(std::string_view path) { return path.starts_with(kCanvasDocPrefix); }

std::expected<std::string, std::string> CanvasDocuments::publish(std::string_view window, std::string html,
                                                                 bool script) {
  if (html.size() > kCanvasDocMaxBytes) {
    return std::unexpected(fmt::format("画布文档太大（{} 字节，上限 {}）", html.size(), kCanvasDocMaxBytes));
  }
  std::string token = core::hex_encode(core::random_bytes(16));
  std::lock_guard lock(mutex_);
  auto& list = windows_[std::string(window)];
  list.push_back({token, {std::move(html), script ? canvas_html_policy() : canvas_base_policy()}});
  while (list.size() > kCanvasDocsPerWindow) list.erase(list.begin());
  return fmt::format("{}://{}{}{}", contract::kAppScheme, contract::kAppHost, kCanvasDocPrefix, token);
}

bool CanvasDocuments::release(std::string_view window, std::string_view url) {
  auto token = token_of(url);
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  return std::erase_if(it->second, [&](const Entry& e) { return e.token == token; }) > 0;
}

std::optional<CanvasDoc> CanvasDocuments::find(std::string_view window, std::string_view path) const {
  auto token = token_of(path);
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  for (const auto& e : it->second) {
    if (e.token == token) return e.doc;
  }
  return std::nullopt;
}

void CanvasDocuments::forget(std::string_view window) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(window); it != windows_.end()) windows_.erase(it);
}

std::size_t CanvasDocuments::count(std::string_view window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.size();
}

CanvasDocuments& canvas_documents() {
  static CanvasDocuments docs;
  return docs;
}

CanvasDocAnswer canvas_doc_answer(const CanvasDocuments& docs, std::string_view window, std::string_view path) {
  CanvasDocAnswer out;
  out.headers = {
      {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};
  auto doc = docs.find(window, path);
  if (!doc) {
    out.status = 404;
    out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    out.body = "not found";
    return out;
  }
  out.status = 200;
  out.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  out.headers.emplace_back("Content-Security-Policy", doc->csp);
  out.body = std::move(doc->html);
  return out;
}

}  // namespace ostrel::shell
