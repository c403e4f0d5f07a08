// The facility commands each window's page may call. Both windows get the read-only
// and window-handling commands; clipboard reads, the file dialog, outgoing HTTP, the
// system opener, new windows and un-minimising stay with the main window.
#include <fmt/format.h>

#include "manifest/manifest.h"

namespace ostrel::manifest {

namespace {

struct Grant {
  std::string_view facility;
  std::initializer_list<std::string_view> commands;
};

constexpr std::string_view kBoth[] = {"canvas", "main"};

const Grant kSharedGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point",
      "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
      "set_title", "start_dragging", "theme", "title", "toggle_maximize"}},
};

struct MainOnly {
  std::string_view key;
  std::optional<std::uint64_t> scope;
};

const MainOnly kMainOnly[] = {
    {"plugin:clipboard-manager|read_image", {}}, {"plugin:clipboard-manager|read_text", {}},
    {"plugin:dialog|open", {}},                  {"plugin:http|fetch", 1},
    {"plugin:http|fetch_cancel", 2},             {"plugin:http|fetch_cancel_body", 5},
    {"plugin:http|fetch_read_body", 4},          {"plugin:http|fetch_send", 3},
    {"plugin:opener|open_url", {}},              {"plugin:opener|reveal_item_in_dir", {}},
    {"plugin:webview|create_webview_window", {}}, {"plugin:window|unminimize", {}},
};

}  // namespace

shell::AccessAuthority access_authority(const DeploymentHosts& hosts) {
  shell::AccessAuthority authority;
  for (const auto& grant : kSharedGrants) {
    for (auto command : grant.commands) {
      std::vector<shell::ResolvedEntry> entries;
      for (auto label : kBoth) entries.push_back({std::nullopt, std::string(label)});
      authority.allow(fmt::format("plugin:{}|{}", grant.facility, command), std::move(entries));
    }
  }
  for (const auto& entry : kMainOnly) {
    authority.allow(std::string(entry.key), {{entry.scope, "main"}});
  }
  shell::ResolvedScope http;
  http.allow = {fmt::format("{}/**", hosts.companion), fmt::format("https://{}/**", hosts.package_bucket),
                fmt::format("https://*.{}/**", hosts.object_storage)};
  for (std::uint64_t id = 1; id <= 5; ++id) authority.set_command_scope(id, http);
  authority.set_global_scope("opener", {{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
  return authority;
}

}  // namespace ostrel::manifest
