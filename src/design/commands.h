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

}  // namespace ostrel::shell

namespace ostrel::design {

shell::Outcome cmd_design_job_get(std::string job_id);
shell::Outcome cmd_design_job_cancel(std::string job_id);
core::Task<shell::Outcome> cmd_design_job_retry_item(std::string job_id, std::string item_id);
core::Task<shell::Outcome> cmd_design_job_create(CreateJobInput input);
core::Task<shell::Outcome> cmd_design_set_create(DesignSetCreateInput input);
shell::Outcome cmd_work_design_templates(std::optional<std::string> category);
shell::Outcome cmd_work_design_validate(std::optional<std::string> category);
shell::Outcome cmd_work_design_compile(std::string template_id, StringMap vars);
shell::Outcome cmd_design_job_commit(std::string job_id, std::vector<std::string> item_ids);
shell::Outcome cmd_design_set_page(std::string set_id);
shell::Outcome cmd_design_set_remove_item(std::string set_id, std::string item_id);
core::Task<shell::Outcome> cmd_design_job_clone_state(std::string job_id);
core::Task<shell::Outcome> cmd_design_set_download_zip(std::string set_id);
core::Task<shell::Outcome> cmd_design_outputs_recent(std::string scope, std::uint32_t limit);
core::Task<shell::Outcome> cmd_design_output_detail(std::string job_id);

// Set-up: the template store for a usable root, then the batch recovery; neither waits.
void start_design_setup();

}  // namespace ostrel::design
