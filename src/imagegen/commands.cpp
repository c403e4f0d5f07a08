#include "imagegen/commands.h"

#include "imagegen/imagegen.h"

namespace ostrel::imagegen {

shell::Outcome cmd_work_image_model_options() { return shell::Answer::ordered(image_models_json(load_image_models())); }

shell::Outcome cmd_work_image_model_remember(std::optional<std::string> model) {
  auto saved = remember_image_model(model);
  if (!saved) return std::unexpected(shell::PageError(saved.error()));
  return nullptr;
}

shell::Outcome cmd_work_image_discard(std::string job_id) {
  auto answer = discard_generation_job(job_id);
  if (!answer) return std::unexpected(shell::PageError::ordered(failure_json(answer.error())));
  return shell::Answer::ordered(*answer);
}

}  // namespace ostrel::imagegen
