/*
 * Adapts the page's image commands to the generator: typed arguments come in, the functions of
 * imagegen.h do the work, and ordered JSON or a page error goes back. Generating and describing
 * are coroutines that run on provider_pool(), since they wait for the provider; the other commands
 * do their work in the calling thread.
 */
#include "imagegen/commands.h"

#include <fmt/format.h>

#include "imagegen/imagegen.h"
#include "shell/invoke.h"

namespace ostrel::imagegen {

namespace {

// Commands that fail with an ImageGenFailure share this step, so the page gets the same {code,
// message} object from each of them.
shell::Outcome failure_outcome(const ImageGenFailure& failure) {
  return std::unexpected(shell::PageError::ordered(failure_json(failure)));
}

}  // namespace

shell::Outcome cmd_work_image_model_options() { return shell::Answer::ordered(image_models_json(load_image_models())); }

// Rejects with plain text, not with {code, message}, because remember_image_model reports a
// string.
shell::Outcome cmd_work_image_model_remember(std::optional<std::string> model) {
  auto saved = remember_image_model(model);
  if (!saved) return std::unexpected(shell::PageError(saved.error()));
  return nullptr;
}

shell::Outcome cmd_work_image_discard(std::string job_id) {
  auto answer = discard_generation_job(job_id);
  if (!answer) return failure_outcome(answer.error());
  return shell::Answer::ordered(*answer);
}

core::Task<shell::Outcome> cmd_work_image_generate(std::optional<std::string> provider,
                                                   std::optional<std::string> model, std::string prompt,
                                                   std::optional<std::uint32_t> n, std::optional<std::string> aspect,
                                                   std::string category, std::optional<std::string> folder) {
  ImageGenParams params;
  params.prompt = std::move(prompt);
  params.category = std::move(category);
  params.provider = std::move(provider);
  params.model = std::move(model);
  params.aspect = std::move(aspect);
  params.count = n;
  params.folder = std::move(folder);
  // The job owns the parameters and the options because it runs on a pool thread;
  // provider_options() is still read here, before the switch.
  auto job = [params = std::move(params), options = provider_options()] { return generate_for_page(params, options); };
  auto result = co_await core::run_on_pool(provider_pool(), std::move(job));
  if (!result) co_return failure_outcome(result.error());
  co_return shell::Answer::ordered(generation_answer_json(*result));
}

// keep_indexes arrives as raw JSON so that the error can name the argument. [0, 2] passes; [0, -1]
// is rejected at its second element, before commit_generation_job is called.
shell::Outcome cmd_work_image_commit(std::string job_id, core::Json keep_indexes, std::string category,
                                     std::optional<std::string> folder) {
  auto invalid = [](const std::string& why) {
    return std::unexpected(
        shell::PageError(fmt::format("invalid args `keepIndexes` for command `work_image_commit`: {}", why)));
  };
  if (!keep_indexes.is_array()) return invalid(shell::invalid_type(keep_indexes, "a sequence"));
  std::vector<std::uint64_t> indexes;
  for (const auto& item : keep_indexes) {
    auto index = shell::ArgReader<std::uint64_t>::read(item);
    if (!index) return invalid(index.error());
    indexes.push_back(*index);
  }
  auto answer = commit_generation_job(job_id, indexes, category, folder);
  if (!answer) return failure_outcome(answer.error());
  return shell::Answer::ordered(*answer);
}

core::Task<shell::Outcome> cmd_work_image_describe(std::string id) {
  // describe_image takes the id as a view, so the job holds the string for as long as the call
  // runs.
  auto job = [id = std::move(id), options = provider_options()] { return describe_image(id, options); };
  auto result = co_await core::run_on_pool(provider_pool(), std::move(job));
  if (!result) co_return failure_outcome(result.error());
  co_return shell::Answer::ordered(description_json(*result));
}

}  // namespace ostrel::imagegen
