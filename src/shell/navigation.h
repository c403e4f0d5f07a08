#pragma once
// What a view does with a navigation before anything of it loads. Every view we make
// carries the page script, so a document of another origin must never run in one: the
// decision is made on the URL alone, for the top frame and sub-frames alike (WebKitGTK
// does not say which frame a navigation is for), and the page has no frame of its own
// that needs another origin.
#include <span>
#include <string>
#include <string_view>

namespace ostrel::shell {

enum class NavigationVerdict {
  Load,            // our own pages, and the empty documents of frames
  OpenExternally,  // refused here; the desktop's browser opens it
  Refuse,
};

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;    // the page asked for another window (target=_blank, window.open)
  bool link_clicked = false;  // the user followed a link
  bool user_gesture = false;  // the engine says the user's own input started it
};

// `app_origin` is "<scheme>://<host>" of the app scheme.
NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view app_origin);

// Whether `uri` is a document of the app origin (the origin itself or a path below it).
bool is_app_origin_uri(std::string_view uri, std::string_view app_origin);

// Whether `uri` is a page the page script serves: a document of the app origin that is not a
// canvas document (those hold someone else's HTML, served from our scheme).
bool is_shell_page_uri(std::string_view uri, std::string_view app_origin);

// The scheme and host of `uri`, for a log line: paths and queries may carry tokens.
std::string uri_for_log(std::string_view uri);

// Whether the window takes a drag over its view as a file drop for the page's
// shell://drag-* events. A drag started inside the view (a card dragged onto a folder)
// or one that offers no file list is left to WebKit, so the page's own drag and drop sees it.
bool claims_file_drag(bool started_in_view, std::span<const std::string> offered_targets);

}  // namespace ostrel::shell
