#pragma once
// The App folder, where the files shared with the work library live (video.json).
#include <filesystem>

namespace ostrel::core {

// OSTREL_APP_DIR when set and not empty, else `data_root`. Writers and readers of the
// App folder's files all take it from here, so they never disagree.
std::filesystem::path app_folder(const std::filesystem::path& data_root);

}  // namespace ostrel::core
