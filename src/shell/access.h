#pragma once
// Which facility command ("plugin:<facility>|<command>") a page may call from which
// window, and the URL scopes that go with it. The program's own commands never pass
// through here.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

// A window label glob: "*" matches any run of characters, "?" one.
bool label_matches(std::string_view pattern, std::string_view label);

// URL pattern: scheme and port compared exactly; a host of "*" alone matches any host,
// otherwise "*" matches within one label; in the path "*" matches within one segment
// and "**" across segments; a pattern without a path matches every path. Schemes
// without "//" (mailto:, tel:) compare their rest as one part where "*" matches all.
bool url_matches(std::string_view pattern, std::string_view url);

struct ResolvedScope {
  std::vector<std::string> allow;  // URL patterns
  std::vector<std::string> deny;
  bool permits(std::string_view url) const;
};

struct ResolvedEntry {
  std::optional<std::uint64_t> scope_id;
  std::string window_pattern;
};

// What an allowed call carries to its facility.
struct AccessGrant {
  std::vector<const ResolvedScope*> scopes;  // the matching entries' command scopes
  const ResolvedScope* global = nullptr;     // the facility's global scope, if any
  // True when a command scope exists and one of them admits `url`, or a global scope
  // admits it when there is no command scope.
  bool permits_url(std::string_view url) const;
};

class AccessAuthority {
 public:
  void allow(std::string key, std::vector<ResolvedEntry> entries);
  void deny(std::string key, std::vector<ResolvedEntry> entries);
  void set_command_scope(std::uint64_t id, ResolvedScope scope);
  void set_global_scope(std::string facility, ResolvedScope scope);

  // `local_origin` is whether the page is the application's own. Refusal text:
  // "Command {} not allowed by ACL".
  std::expected<AccessGrant, std::string> check(std::string_view key, std::string_view window_label,
                                                bool local_origin) const;

  const std::map<std::string, std::vector<ResolvedEntry>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::uint64_t, ResolvedScope>& command_scopes() const { return scopes_; }

 private:
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed_;
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> denied_;
  std::map<std::uint64_t, ResolvedScope> scopes_;
  std::map<std::string, ResolvedScope, std::less<>> global_;
};

// "plugin:http|fetch" → {"http", "fetch"}; nullopt for a name that is not a facility call.
struct FacilityName {
  std::string facility;
  std::string command;
};
std::optional<FacilityName> split_facility_command(std::string_view name);

}  // namespace ostrel::shell
