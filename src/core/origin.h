#pragma once
// Origins of the web addresses the program is configured with, and the one base of the
// example pictures of templates and styles, which the seeds write and the page's image
// policy admits.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// The origin ("scheme://host[:port]", host lower-cased) of an http(s) base. Plain http only
// for a loopback host (127.0.0.1, localhost, [::1]); nullopt for anything else.
std::optional<std::string> web_origin(std::string_view base);

// OSTRELAI_PREVIEW_BASE when it has an acceptable origin (see web_origin), without
// trailing slashes, else the built-in HTTPS preview host.
std::string preview_base();

}  // namespace ostrel::core
