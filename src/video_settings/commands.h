#pragma once
// The page's commands of the video model settings and their connection test. A fault of
// the test answers with its own text (the row gives the fault no prefix).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"
#include "video_settings/video_settings.h"

namespace ostrel::shell {

// `models` of set_video_config: objects whose text members are read leniently.
template <>
struct ArgReader<std::vector<video_settings::VideoModelInput>> {
  static std::expected<std::vector<video_settings::VideoModelInput>, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

namespace ostrel::video_settings {

shell::Outcome cmd_get_video_config();
shell::Outcome cmd_video_model_options();
shell::Outcome cmd_set_video_config(std::vector<VideoModelInput> models);
shell::Outcome cmd_test_video_model(std::string provider, std::string model, std::optional<std::string> api_key);

// The test's body with the video service given (tests point it at a loopback server).
shell::Outcome test_video_model_with(const VideoTestOptions& options, std::string provider, std::string model,
                                     std::optional<std::string> api_key);

}  // namespace ostrel::video_settings
