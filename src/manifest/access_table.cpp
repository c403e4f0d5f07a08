// The facility commands each window's page may call: the table the build resolved from
// the permission catalogue and the window grants (permissions.json), with the URL scopes.
// Both windows get the read-only and window-handling commands; clipboard reads, the file
// dialog, outgoing HTTP, the system opener, new windows and un-minimising stay with the
// main window.
#include <fmt/format.h>

#include "manifest/catalogue.h"
#include "manifest/manifest.h"

namespace ostrel::manifest {

shell::AccessAuthority access_authority(const DeploymentHosts& hosts) {
  shell::AccessAuthority authority;
  std::uint64_t scopes = 0;
  for (const auto& row : resolved_access_rows()) {
    std::vector<shell::ResolvedEntry> entries;
    for (const auto& window : row.windows) entries.push_back({row.scope, window});
    authority.allow(row.key, std::move(entries));
    if (row.scope) scopes = std::max(scopes, *row.scope);
  }
  // Every command scope is the HTTP facility's: HTTPS to the deployment's three hosts.
  shell::ResolvedScope http;
  http.allow = {fmt::format("{}/**", hosts.companion), fmt::format("https://{}/**", hosts.package_bucket),
                fmt::format("https://*.{}/**", hosts.object_storage)};
  for (std::uint64_t id = 1; id <= scopes; ++id) authority.set_command_scope(id, http);
  // The facilities' own scopes, from the catalogue (the opener's default URLs).
  for (const auto& [key, manifest] : permission_catalogue()) {
    for (const auto& [id, permission] : manifest.permissions) {
      if (!permission.allow_scope.empty()) authority.set_global_scope(facility_name(key), {permission.allow_scope, {}});
    }
  }
  return authority;
}

}  // namespace ostrel::manifest
