#pragma once
// The design area's page commands. Every one does its database and file work on the
// blocking pool and answers once, so a page poll never holds the GTK thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "design/design.h"
#include "shell/command.h"

namespace ostrel::shell {

// (A JSON object of strings, design::StringMap, is read by the shell's map reader.)
// An object, or the positional array of the ten fields in declared order.
template <>
struct ArgReader<design::CreateJobInput> {
  static std::expected<design::CreateJobInput, std::string> read(const Json& v);
};
// An object, or a positional array of three to seven fields.
template <>
struct ArgReader<design::DesignSetCreateInput> {
  static std::expected<design::DesignSetCreateInput, std::string> read(const Json& v);
};

// Objects (or positional arrays in declared order); the required texts say "missing field `x`".
template <>
struct ArgReader<design::CreateFreeInput> {
  static std::expected<design::CreateFreeInput, std::string> read(const Json& v);
};
template <>
struct ArgReader<design::CreateTryonInput> {
  static std::expected<design::CreateTryonInput, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

namespace ostrel::design {

shell::Outcome cmd_design_job_get(std::string job_id);
shell::Outcome cmd_design_job_cancel(std::string job_id);
core::Task<shell::Outcome> cmd_design_job_retry_item(std::string job_id, std::string item_id);
core::Task<shell::Outcome> cmd_design_job_create(CreateJobInput input);
core::Task<shell::Outcome> cmd_design_set_create(DesignSetCreateInput input);
core::Task<shell::Outcome> cmd_design_free_create(CreateFreeInput input);
core::Task<shell::Outcome> cmd_design_tryon_create(CreateTryonInput input);
core::Task<shell::Outcome> cmd_work_poster_background(std::string template_id, std::optional<std::string> hero_asset_id,
                                                      std::optional<std::string> aspect);
shell::Outcome cmd_work_poster_commit(std::string template_id, StringMap vars, std::optional<std::string> line,
                                      std::optional<std::string> cache_key, std::optional<std::string> background_kind,
                                      std::optional<bool> degraded, std::optional<std::string> reason,
                                      std::optional<std::uint32_t> export_scale, std::optional<std::int64_t> render_ms,
                                      std::string png_base64);
shell::Outcome cmd_work_poster_export(std::string job_id, std::uint32_t version, std::uint32_t scale,
                                      std::string png_base64);
shell::Outcome cmd_work_poster_open_dir(const shell::Invocation& inv, std::string job_id);
shell::Outcome cmd_work_design_templates(std::optional<std::string> category);
shell::Outcome cmd_work_design_validate(std::optional<std::string> category);
shell::Outcome cmd_work_design_compile(std::string template_id, StringMap vars);
shell::Answered<CommitResult> cmd_design_job_commit(std::string job_id, std::vector<std::string> item_ids);
shell::Answered<SetPage> cmd_design_set_page(std::string set_id);
shell::Answered<SetPage> cmd_design_set_remove_item(std::string set_id, std::string item_id);
core::Task<shell::Outcome> cmd_design_job_clone_state(std::string job_id);
core::Task<shell::Answered<std::string>> cmd_design_set_download_zip(std::string set_id);
core::Task<shell::Outcome> cmd_design_outputs_recent(std::string scope, std::uint32_t limit);
core::Task<shell::Outcome> cmd_design_output_detail(std::string job_id);

// Set-up: the template store for a usable root, then the batch recovery; neither waits.
void start_design_setup();

}  // namespace ostrel::design
