#pragma once
// Gateway client and desktop services: the shipped runtime folder.
#include <filesystem>
#include <optional>

namespace ostrel::gateway {

// The application's runtime folder (node runtime, module folders of the browser-control
// skill), searched relative to the running executable; nothing is cached.
std::optional<std::filesystem::path> find_runtime_dir();
// The same search for an executable at `exe` (tests point it into a fixture tree).
std::optional<std::filesystem::path> find_runtime_dir_for(const std::filesystem::path& exe);

}  // namespace ostrel::gateway
