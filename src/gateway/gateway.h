#pragma once
// Gateway client and desktop services: the shipped runtime folder.
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::gateway {

// The application's runtime folder (node runtime, module folders of the browser-control
// skill), searched relative to the running executable; nothing is cached.
std::optional<std::filesystem::path> find_runtime_dir();
// The same search for an executable at `exe` (tests point it into a fixture tree).
std::optional<std::filesystem::path> find_runtime_dir_for(const std::filesystem::path& exe);

// The program's resource folder: the folder that holds the shipped runtime folder.
std::optional<std::filesystem::path> program_resource_dir();

// <runtime>/node/linux/node, then <runtime>/node/bin/node, when a regular file.
std::optional<std::filesystem::path> find_node_binary();
// "version" of <skill>/extension/manifest.json.
std::optional<std::string> installed_extension_version(const std::filesystem::path& skill_dir);

}  // namespace ostrel::gateway
