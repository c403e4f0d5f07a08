/*
 * Pairs with the gateway as if for the first time: the stored token goes, a new pairing runs, and
 * its token or its error as text is answered.
 */
#include "brindlex/brindlex.h"
#include "brindlex/supervision/pair.h"

#include <system_error>

namespace ostrel::brindlex {

std::expected<std::string, std::string> pair_gateway_afresh(const std::filesystem::path& binary,
                                                            const std::filesystem::path& data_root,
                                                            std::uint16_t port) {
  // Dropped on purpose: a token file that is absent or cannot be removed does not stop the
  // pairing.
  std::error_code ignored;
  std::filesystem::remove(data_root / "gateway-token", ignored);
  auto paired = pair_gateway(new_pair_target(binary, data_root / "config", data_root, port));
  if (!paired) return std::unexpected(fmt_pair_error(paired.error()));
  return std::move(paired->token);
}

}  // namespace ostrel::brindlex
