#include "keys/commands.h"

#include "core/paths.h"
#include "keys/keys.h"

namespace ostrel::keys {

namespace {
shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }
}  // namespace

shell::Outcome cmd_keys_status() {
  auto status = keys_status(core::data_root());
  if (!status) return fail(status.error());
  return shell::Answer::ordered(*status);
}

shell::Outcome cmd_keys_set(std::string capability, std::string provider, std::string api_key) {
  if (auto set = keys_set(core::data_root(), capability, provider, api_key); !set) return fail(set.error());
  return nullptr;
}

shell::Outcome cmd_keys_clear(std::string capability, std::string provider) {
  auto cleared = keys_clear(core::data_root(), capability, provider);
  if (!cleared) return fail(cleared.error());
  return *cleared;
}

}  // namespace ostrel::keys
