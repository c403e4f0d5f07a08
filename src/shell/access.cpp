#include "shell/access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "core/url.h"

namespace ostrel::shell {

namespace {

// Classic glob with "*" over any run of characters except `stop` (when not 0).
bool glob(std::string_view p, std::string_view s, char stop) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si]) && p[pi] != '*') {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos && (stop == 0 || s[mark] != stop)) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Path glob: "**" crosses "/", "*" does not.
bool path_glob(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p.starts_with("**")) {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (path_glob(p.substr(2), s.substr(i))) return true;
    }
    return false;
  }
  if (p.front() == '*') {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (path_glob(p.substr(1), s.substr(i))) return true;
      if (i < s.size() && s[i] == '/') break;
    }
    return false;
  }
  if (s.empty() || p.front() != s.front()) return false;
  return path_glob(p.substr(1), s.substr(1));
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // explicit port only, "" for the scheme's default
  std::string path;  // path plus "?query", or the opaque rest
  bool opaque = false;
  bool has_path = true;
};

std::optional<UrlParts> parse_url(std::string_view text) {
  if (auto opaque = core::parse_opaque_url(text)) {
    return UrlParts{.scheme = opaque->scheme, .path = opaque->rest, .opaque = true};
  }
  // Dot segments go as libcurl goes when it sends the request, so a scope judges the path
  // that is reached.
  auto url = core::parse_url(text, core::DotSegments::removed);
  // A user part could make "https://trusted@evil/" look trusted to a careless reader;
  // refuse it outright.
  if (!url || url->has_credentials) return std::nullopt;
  UrlParts parts;
  parts.scheme = url->scheme;
  parts.host = url->ipv6 ? "[" + url->host + "]" : url->host;
  if (url->port_written) parts.port = url->port;
  parts.path = url->target;
  return parts;
}

// Patterns are split by hand: their "*" would not survive a URL parser.
std::optional<UrlParts> parse_pattern(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = core::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) {
    parts.opaque = true;
    parts.path = std::string(rest);
    return parts;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.has_path = slash != std::string_view::npos;
  parts.path = parts.has_path ? std::string(rest.substr(slash)) : "";
  // An IPv6 host's own colons sit inside its brackets.
  const auto bracket = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    parts.port = std::string(authority.substr(port_colon + 1));
    authority = authority.substr(0, port_colon);
  }
  parts.host = core::ascii_lower(authority);
  return parts;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label, 0); }

bool url_matches(std::string_view pattern, std::string_view url) {
  auto p = parse_pattern(pattern);
  auto u = parse_url(url);
  if (!p || !u) return false;
  if (p->scheme != u->scheme || p->opaque != u->opaque) return false;
  if (p->opaque) return glob(p->path, u->path, 0);
  if (p->host != "*" && !glob(p->host, u->host, '.')) return false;
  if (p->port != u->port) return false;
  if (!p->has_path) return true;
  return path_glob(p->path, u->path);
}

bool ResolvedScope::permits(std::string_view url) const {
  for (const auto& d : deny) {
    if (url_matches(d, url)) return false;
  }
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& a) { return url_matches(a, url); });
}

bool AccessGrant::permits_url(std::string_view url) const {
  if (!scopes.empty()) {
    return std::any_of(scopes.begin(), scopes.end(), [&](const ResolvedScope* s) { return s->permits(url); });
  }
  return global && global->permits(url);
}

void AccessAuthority::allow(std::string key, std::vector<ResolvedEntry> entries) {
  allowed_[std::move(key)] = std::move(entries);
}
void AccessAuthority::deny(std::string key, std::vector<ResolvedEntry> entries) {
  denied_[std::move(key)] = std::move(entries);
}
void AccessAuthority::set_command_scope(std::uint64_t id, ResolvedScope scope) { scopes_[id] = std::move(scope); }
void AccessAuthority::set_global_scope(std::string facility, ResolvedScope scope) {
  global_[std::move(facility)] = std::move(scope);
}

std::expected<AccessGrant, std::string> AccessAuthority::check(std::string_view key, std::string_view window_label,
                                                               bool local_origin) const {
  auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", key)); };
  if (!local_origin) return refused();
  auto matches = [&](const ResolvedEntry& e) { return label_matches(e.window_pattern, window_label); };
  if (auto it = denied_.find(key); it != denied_.end()) {
    if (std::any_of(it->second.begin(), it->second.end(), matches)) return refused();
  }
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return refused();
  AccessGrant grant;
  bool any = false;
  for (const auto& entry : it->second) {
    if (!matches(entry)) continue;
    any = true;
    if (entry.scope_id) {
      if (auto s = scopes_.find(*entry.scope_id); s != scopes_.end()) grant.scopes.push_back(&s->second);
    }
  }
  if (!any) return refused();
  if (auto name = split_facility_command(key)) {
    if (auto g = global_.find(name->facility); g != global_.end()) grant.global = &g->second;
  }
  return grant;
}

std::optional<FacilityName> split_facility_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return FacilityName{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

}  // namespace ostrel::shell
