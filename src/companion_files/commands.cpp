/*
 * Binds the page's three settings commands to the companion file functions, passing
 * core::data_root() and turning an error text into a page error. The read command has no failure
 * path, because its problems already come back as an empty object.
 */
#include "companion_files/commands.h"

#include "companion_files/companion_files.h"
#include "core/paths.h"

namespace ostrel::companion_files {

using core::Json;

namespace {

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

shell::Outcome ok_outcome(const std::expected<void, std::string>& done) {
  if (!done) return fail(done.error());
  return "ok";
}

}  // namespace

shell::Outcome cmd_read_pindle_config(std::string key) { return read_pindle_config(core::data_root(), key); }

shell::Outcome cmd_write_pindle_config(std::string key, Json value) {
  return ok_outcome(write_pindle_config(core::data_root(), key, value));
}

shell::Outcome cmd_restrict_config_file(std::string key) {
  return ok_outcome(restrict_config_file(core::data_root(), key));
}

}  // namespace ostrel::companion_files
