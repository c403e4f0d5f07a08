#pragma once
// The work library's page commands. All run off the GTK thread; the writers (settings,
// root, project and job writes, job numbers, scans) run one after another on the work
// library's writer strand of the blocking pool, readers beside it.
#include <optional>
#include <string>
#include <vector>

#include "shell/command.h"
#include "work/work.h"

namespace ostrel::shell {

// Records are objects: unknown keys ignored, a bad field named ("missing field `alias`").
template <>
struct ArgReader<work::WorkJobInput> {
  static std::expected<work::WorkJobInput, std::string> read(const Json& v);
};
template <>
struct ArgReader<work::WorkJobPatch> {
  static std::expected<work::WorkJobPatch, std::string> read(const Json& v);
};
// An object {kind, id, role?} or an array [kind, id] / [kind, id, role].
template <>
struct ArgReader<work::RefItem> {
  static std::expected<work::RefItem, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::vector<work::RefItem>> {
  static std::expected<std::vector<work::RefItem>, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

namespace ostrel::work {

shell::Outcome cmd_work_settings_get();
void cmd_work_settings_set(const shell::Invocation& inv, std::string material_root);
void cmd_work_root_init(const shell::Invocation& inv);
// The suggested root made for the folder dialog to open at: its path. It takes no path
// from the page, and choosing it as the root is still the dialog's.
shell::Answered<std::string> cmd_work_root_make_suggested();

shell::Outcome cmd_project_list();
void cmd_project_create(const shell::Invocation& inv, std::string name, std::string format,
                        std::optional<std::string> description, std::optional<std::string> model_provider,
                        std::optional<std::string> model_name, std::optional<std::string> render_route);
void cmd_project_update(const shell::Invocation& inv, std::string id, std::optional<std::string> description,
                        std::optional<std::string> assignee, std::optional<std::string> model_provider,
                        std::optional<std::string> model_name, std::optional<std::string> render_route);
void cmd_project_delete(const shell::Invocation& inv, std::string id);

shell::Outcome cmd_work_assignees();
void cmd_work_next_job_id(const shell::Invocation& inv);
void cmd_work_job_add(const shell::Invocation& inv, WorkJobInput input);
shell::Outcome cmd_work_job_list(std::optional<std::string> project_id);
void cmd_work_job_update(const shell::Invocation& inv, std::string id, WorkJobPatch patch);
void cmd_work_job_delete(const shell::Invocation& inv, std::string id);

void cmd_project_output_scan(const shell::Invocation& inv, std::string project_id);
shell::Outcome cmd_project_output_list(std::string project_id);
shell::Outcome cmd_project_output_media(std::string id);
shell::Outcome cmd_project_output_open(const shell::Invocation& inv, std::string id);
shell::Outcome cmd_project_output_open_dir(const shell::Invocation& inv, std::string id);

shell::Outcome cmd_work_methodology_index();
shell::Outcome cmd_work_asset_check(std::string path);
shell::Outcome cmd_work_asset_text(std::string path);
shell::Outcome cmd_work_asset_scope_sync();

void cmd_asset_import(const shell::Invocation& inv, std::vector<std::string> paths, std::string category,
                      std::optional<std::string> folder);

shell::Outcome cmd_asset_list(std::string category, std::optional<std::string> folder, std::optional<bool> recursive,
                              std::optional<std::string> since);
void cmd_folder_create(const shell::Invocation& inv, std::string category, std::optional<std::string> parent,
                       std::string name);
void cmd_folder_rename(const shell::Invocation& inv, std::string category, std::string path, std::string name);
void cmd_folder_delete(const shell::Invocation& inv, std::string category, std::string path);

void cmd_work_asset_move(const shell::Invocation& inv, std::string category, std::string from_rel,
                         std::optional<std::string> to_rel_dir);
void cmd_asset_rename(const shell::Invocation& inv, std::string id, std::string new_base_name);
void cmd_asset_delete(const shell::Invocation& inv, std::string id);

shell::Outcome cmd_work_style_list(std::optional<std::string> scope);

shell::Outcome cmd_project_ref_list(std::string project_id);
void cmd_project_ref_add(const shell::Invocation& inv, std::string project_id, std::vector<RefItem> items);
void cmd_project_ref_remove(const shell::Invocation& inv, std::string project_id, std::string ref_id);
void cmd_project_ref_move(const shell::Invocation& inv, std::string project_id, std::string ref_id,
                          std::int64_t to_index);
void cmd_project_ref_set_role(const shell::Invocation& inv, std::string project_id, std::string ref_id,
                              std::string role);
void cmd_project_refs_export(const shell::Invocation& inv, std::string project_id);

void cmd_character_list(const shell::Invocation& inv);
void cmd_character_create(const shell::Invocation& inv, std::string name, std::optional<std::string> description,
                          std::optional<std::string> portrait_asset_id, std::optional<std::string> voice_asset_id);
void cmd_character_update(const shell::Invocation& inv, std::string id, std::string name,
                          std::optional<std::string> description, std::optional<std::string> portrait_asset_id,
                          std::optional<std::string> voice_asset_id, std::optional<std::string> consistency_note);
void cmd_character_delete(const shell::Invocation& inv, std::string id, std::optional<bool> force);

// Set-up: the stored root into the asset scope, on the blocking pool; not waited for.
void start_asset_scope_grant();
// Set-up: the settling of interrupted imports in the stored root, on the blocking pool;
// not waited for.
void start_import_sweep();

}  // namespace ostrel::work
