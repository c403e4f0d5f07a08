/*
 * Turns permission identifiers into the commands they allow, and grants into a table of command
 * keys with windows and scope ids. resolve_grants sends each identifier through expand_permission,
 * which splits it and lets expand_into walk nested default sets into one Expansion. The results
 * merge in a map keyed by command, so two grants of one command share a row. The first error ends
 * the whole resolution without partial rows.
 */
#include "manifest/catalogue.h"
#include "core/try.h"

#include <algorithm>
#include <set>

namespace ostrel::manifest {

namespace {

// The manifest key and the name of "<manifest>:<name>": the name follows the last ":".
std::optional<std::pair<std::string, std::string>> split_identifier(std::string_view identifier) {
  // Searching from the right keeps colons inside the manifest key: "core:window:default" splits
  // into "core:window" and "default". An empty part on either side gives nullopt.
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == identifier.size()) return std::nullopt;
  return std::pair{std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::expected<void, std::string> expand_into(const PermissionCatalogue& catalogue, const std::string& manifest_key,
                                             const std::string& name, Expansion& out, int depth) {
  // The top call has depth 0, so nine nested levels pass and the tenth fails. A set that contains
  // itself therefore ends in this error instead of endless recursion.
  if (depth > 8) return std::unexpected("sets nest too deep at " + manifest_key + ":" + name);
  auto manifest = catalogue.find(manifest_key);
  if (manifest == catalogue.end()) return std::unexpected("unknown manifest " + manifest_key);
  const std::string facility = facility_name(manifest_key);
  if (name == "default") {
    for (const auto& member : manifest->second.default_set) {
      std::expected<void, std::string> done;
      if (member.find(':') != std::string::npos) {
        auto parts = split_identifier(member);
        if (!parts) return std::unexpected("malformed member " + member);
        done = expand_into(catalogue, parts->first, parts->second, out, depth + 1);
      } else {
        done = expand_into(catalogue, manifest_key, member, out, depth + 1);
      }
      if (!done) return done;
    }
    return {};
  }
  auto permission = manifest->second.permissions.find(name);
  if (permission == manifest->second.permissions.end())
    return std::unexpected("unknown permission " + manifest_key + ":" + name);
  for (const auto& command : permission->second.allow) add_once(out.allowed, "plugin:" + facility + "|" + command);
  for (const auto& command : permission->second.deny) add_once(out.denied, "plugin:" + facility + "|" + command);
  // Indexing inside the loop creates a facility's entry only once there is a pattern for it, so
  // facilities without patterns stay absent.
  for (const auto& url : permission->second.allow_scope) add_once(out.facility_scopes[facility], url);
  return {};
}

}  // namespace

std::string facility_name(std::string_view manifest_key) {
  constexpr std::string_view kCore = "core:";
  if (manifest_key.starts_with(kCore)) manifest_key.remove_prefix(kCore.size());
  return std::string(manifest_key);
}

std::expected<Expansion, std::string> expand_permission(const PermissionCatalogue& catalogue,
                                                        std::string_view identifier) {
  auto parts = split_identifier(identifier);
  if (!parts) return std::unexpected("malformed permission identifier " + std::string(identifier));
  Expansion out;
  OSTREL_CHECK(expand_into(catalogue, parts->first, parts->second, out, 0));
  return out;
}

std::expected<std::vector<ResolvedRow>, std::string> resolve_grants(const PermissionCatalogue& catalogue,
                                                                    const std::vector<Grant>& grants) {
  std::map<std::string, ResolvedRow> rows;
  std::uint64_t next_scope = 1;
  for (const auto& grant : grants) {
    for (const auto& identifier : grant.permissions) {
      OSTREL_TRY(expansion, expand_permission(catalogue, identifier));
      // One denied command rejects all the grants, since a row can express only what is allowed.
      if (!expansion->denied.empty()) return std::unexpected("a grant denies commands: " + identifier);
      for (const auto& key : expansion->allowed) {
        ResolvedRow& row = rows[key];
        row.key = key;
        for (const auto& window : grant.windows) add_once(row.windows, window);
        std::sort(row.windows.begin(), row.windows.end());
        // The first scoped grant to reach a row sets its id and later ones keep it: scoped grants
        // allowing A, B and then A, C give A 1, B 2 and C 3.
        if (grant.url_scope && !row.scope) row.scope = next_scope++;
      }
    }
  }
  std::vector<ResolvedRow> out;
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace ostrel::manifest
