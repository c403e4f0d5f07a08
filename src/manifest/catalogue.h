#pragma once
// The permission catalogue of the shell's facilities and the rule by which a grant of
// permissions becomes commands. Shared by the build tool that resolves the window grants
// and by the program, which carries the catalogue in its context.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::manifest {

struct CataloguePermission {
  std::vector<std::string> allow;        // commands it allows: one, or none
  std::vector<std::string> deny;         // commands it denies: one, or none
  std::vector<std::string> allow_scope;  // URL patterns (only opener's allow-default-urls)
};
struct PluginManifest {
  std::vector<std::string> default_set;                    // member identifiers, in stored order
  std::map<std::string, CataloguePermission> permissions;  // by identifier, in byte order
};
// Manifest key ("core:window", "http") -> manifest, in byte order.
using PermissionCatalogue = std::map<std::string, PluginManifest>;

// The facility's name in command keys: the manifest key without "core:".
std::string facility_name(std::string_view manifest_key);

struct Expansion {
  std::vector<std::string> allowed;  // "plugin:<facility>|<command>", in expansion order, once each
  std::vector<std::string> denied;
  std::map<std::string, std::vector<std::string>> facility_scopes;  // facility -> URL patterns
};
// "<manifest>:<name>" names a permission or a set of that manifest ("<manifest>:default"
// its default set); sets expand to the union of their members, recursively; a member
// without ":" is of the same manifest. The error names what is unknown.
std::expected<Expansion, std::string> expand_permission(const PermissionCatalogue& catalogue,
                                                        std::string_view identifier);

struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
  bool url_scope = false;  // each command it grants gets a command scope of its own
};
struct ResolvedRow {
  std::string key;
  std::vector<std::string> windows;  // in byte order
  std::optional<std::uint64_t> scope;
};
// The allowed-command table that the grants give, keys in byte order; command scope ids
// are numbered from 1 in the order the scoped grants expand. The error names what is unknown.
std::expected<std::vector<ResolvedRow>, std::string> resolve_grants(const PermissionCatalogue& catalogue,
                                                                    const std::vector<Grant>& grants);

// The catalogue and the resolved rows as the build wrote them into the program.
const PermissionCatalogue& permission_catalogue();
const std::vector<ResolvedRow>& resolved_access_rows();

}  // namespace ostrel::manifest
