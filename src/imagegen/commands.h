/*
 * Declares the handlers for the page's image commands. Those that wait for the provider return a
 * Task, the others an Outcome directly.
 */
#pragma once
// The image generator's page commands.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/runtime.h"
#include "shell/command.h"

namespace ostrel::imagegen {

shell::Outcome cmd_work_image_model_options();
// No model or a blank one clears the remembered choice; an unlisted one is refused.
shell::Outcome cmd_work_image_model_remember(std::optional<std::string> model);
// A job that is not found is no error: the answer then has removed set to false.
shell::Outcome cmd_work_image_discard(std::string job_id);
// check_generation_request holds the defaults for absent optionals, such as 4 for n.
core::Task<shell::Outcome> cmd_work_image_generate(std::optional<std::string> provider,
                                                   std::optional<std::string> model, std::string prompt,
                                                   std::optional<std::uint32_t> n, std::optional<std::string> aspect,
                                                   std::string category, std::optional<std::string> folder);
// keepIndexes is read here: an array of non-negative integers.
shell::Outcome cmd_work_image_commit(std::string job_id, core::Json keep_indexes, std::string category,
                                     std::optional<std::string> folder);
core::Task<shell::Outcome> cmd_work_image_describe(std::string id);

}  // namespace ostrel::imagegen
