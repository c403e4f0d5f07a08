#pragma once
// The video model list in video.json (App folder): shown with masked keys, offered as
// choices, saved with blank keys kept, and one model tested at the video service.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/provider_root.h"

namespace ostrel::video_settings {

// One model of set_video_config as the page sends it.
struct VideoModelInput {
  std::string provider;
  std::string model;
  std::string name;
  std::string api_key;
};

// video.json in the App folder (core::app_folder), where the key lookup reads it too.
std::filesystem::path video_config_path();

// "" for an empty key, "****" up to 4 bytes, else "****" + the last four bytes.
std::string mask_api_key(std::string_view key);

// The answers of get_video_config and video_model_options; never fail.
core::Json video_config_view(const std::filesystem::path& file);
core::Json video_model_options(const std::filesystem::path& file);

// "ok", or the failure text; nothing is written on failure before the write.
std::expected<std::string, std::string> set_video_config(const std::filesystem::path& file,
                                                         const std::vector<VideoModelInput>& models);

struct VideoTestOptions {
  std::string api_root = core::minimax_api_root();
  std::chrono::milliseconds timeout{20'000};
};

// Blocking; "连接成功" or the failure text.
std::expected<std::string, std::string> test_video_model(const std::filesystem::path& file, const std::string& provider,
                                                         const std::string& model,
                                                         const std::optional<std::string>& api_key,
                                                         const VideoTestOptions& options = {});

}  // namespace ostrel::video_settings
