/*
 * Gathers the application's identity, window, assets, addresses and security settings into one
 * shell context, and wraps the generated page entries as an asset set.
 */
#include "manifest/embedded.h"
#include "manifest/manifest.h"

namespace ostrel::manifest {

shell::Context build_app_context(shell::EmbeddedAssetSet assets) {
  const PackageIdentity identity = package_identity();
  // Read once and used for both the access table and the content policy, so the two are built from
  // the same hosts.
  DeploymentHosts hosts = deployment_hosts();
  shell::Context context;
  context.product_name = std::string(product_name());
  context.version = std::string(app_version());
  context.identifier = std::string(identifier());
  context.windows = {main_window()};
  context.assets = assets;
  context.access = access_authority(hosts);
  context.content_security_policy = content_security_policy(hosts);
  context.companion_base = companion_base();
  context.preview_base = preview_base();
  context.window_icon_rgba = window_icon_rgba();
  context.window_icon_size = window_icon_size();
  // An empty string here means that no development address was built in.
  context.development_url = development_url().value_or("");
  context.package_name = identity.name;
  context.package_program = identity.package_program;
  context.authors = identity.authors;
  context.description = identity.description;
  return context;
}

shell::EmbeddedAssetSet embedded_assets() { return shell::EmbeddedAssetSet(embedded_asset_entries()); }

}  // namespace ostrel::manifest
