#include "shell/navigation.h"

#include "core/url.h"
#include "shell/canvas_docs.h"

namespace ostrel::shell {

namespace {

bool is_web_uri(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// Frames start on these; they hold nothing but what their parent writes into them.
bool is_empty_document(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

}  // namespace

bool is_app_origin_uri(std::string_view uri, std::string_view app_origin) {
  if (!uri.starts_with(app_origin)) return false;
  std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/';
}

bool is_shell_page_uri(std::string_view uri, std::string_view app_origin) {
  if (!is_app_origin_uri(uri, app_origin)) return false;
  return !is_canvas_doc_path(uri.substr(app_origin.size()));
}

NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view app_origin) {
  // Only the engine's word that the user's own input started it hands an address to the
  // desktop: a script's a.click() or dispatched click is a followed link too, without it.
  if (request.new_window) {
    // Our pages open their own windows through the window commands.
    if (is_web_uri(request.uri) && request.user_gesture) return NavigationVerdict::OpenExternally;
    return NavigationVerdict::Refuse;
  }
  if (is_app_origin_uri(request.uri, app_origin) || is_empty_document(request.uri)) return NavigationVerdict::Load;
  if (is_web_uri(request.uri) && request.link_clicked && request.user_gesture) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

std::string uri_for_log(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return "(no scheme)";
  auto parts = core::parse_url(uri);
  // An address with no host to show (data:, about:) or one libcurl cannot read keeps only
  // its scheme: what follows may be the secret.
  if (!parts) return std::string(uri.substr(0, colon)) + ":…";
  bool more = parts->target != "/";
  return parts->scheme + "://" + core::url_authority(*parts) + (more ? "/…" : "");
}

bool claims_file_drag(bool started_in_view, std::span<const std::string> offered_targets) {
  if (started_in_view) return false;
  for (const auto& t : offered_targets)
    if (t == "text/uri-list") return true;
  return false;
}

}  // namespace ostrel::shell
