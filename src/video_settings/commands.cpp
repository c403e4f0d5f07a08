/*
 * Exposes the video model settings as page commands: each command finds video.json through
 * video_config_path, passes the work to the settings functions and returns the result as a shell
 * outcome, while the ArgReader at the end turns the page's JSON list into the typed models that a
 * save takes.
 */
#include "video_settings/commands.h"

#include "video_settings/video_settings.h"

namespace ostrel::video_settings {

using core::Json;

namespace {

using Error = std::unexpected<std::string>;

// Only a non-object fails here. A missing or non-text member becomes an empty string, so
// {"provider":"a","model":7} reads as model "" and is refused later by set_video_config.
std::expected<VideoModelInput, std::string> read_video_model(const Json& m) {
  if (!m.is_object()) return Error(shell::invalid_type(m, "struct VideoModelInput"));
  auto text = [&](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return VideoModelInput{text("provider"), text("model"), text("name"), text("apiKey")};
}

}  // namespace

shell::Outcome cmd_get_video_config() { return video_config_view(video_config_path()); }

shell::Outcome cmd_video_model_options() { return video_model_options(video_config_path()); }

shell::Outcome cmd_set_video_config(std::vector<VideoModelInput> models) {
  return shell::outcome_of(set_video_config(video_config_path(), models));
}

shell::Outcome test_video_model_with(const VideoTestOptions& options, std::string provider, std::string model,
                                     std::optional<std::string> api_key) {
  return shell::outcome_of(test_video_model(video_config_path(), provider, model, api_key, options));
}

// Empty options take the defaults declared in VideoTestOptions.
shell::Outcome cmd_test_video_model(std::string provider, std::string model, std::optional<std::string> api_key) {
  return test_video_model_with({}, std::move(provider), std::move(model), std::move(api_key));
}

}  // namespace ostrel::video_settings

namespace ostrel::shell {

// The first bad item fails the whole list; an empty array reads without error and is refused by
// set_video_config.
std::expected<std::vector<video_settings::VideoModelInput>, std::string>
ArgReader<std::vector<video_settings::VideoModelInput>>::read(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<video_settings::VideoModelInput> out;
  for (const auto& item : v) {
    auto record = video_settings::read_video_model(item);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace ostrel::shell
