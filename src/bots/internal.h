#pragma once
// What the bot files share within this folder.
#include <filesystem>

namespace ostrel::bots {

// Makes the data root, private to the account, when it does not exist yet; an existing one
// is left as it is.
void make_data_root(const std::filesystem::path& data_root);

}  // namespace ostrel::bots
