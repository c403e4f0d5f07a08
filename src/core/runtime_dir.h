#pragma once
// The application's shipped runtime folder (node runtime, module folders of the
// browser-control skill) and the program's resource folder that holds it, searched
// relative to the running executable; nothing is cached.
#include <filesystem>
#include <optional>

namespace ostrel::core {

std::optional<std::filesystem::path> find_runtime_dir();
// The same search for an executable at `exe` (tests point it into a fixture tree).
std::optional<std::filesystem::path> find_runtime_dir_for(const std::filesystem::path& exe);

// The program's resource folder: the folder that holds the shipped runtime folder.
std::optional<std::filesystem::path> program_resource_dir();

// <runtime>/node/linux/node, then <runtime>/node/bin/node, when a regular file.
std::optional<std::filesystem::path> find_node_binary();

}  // namespace ostrel::core
