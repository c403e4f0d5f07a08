/*
 * Joins a label, eight UUID characters and a fixed domain.
 */
#include "credentials/test_keyring.h"

#include "core/crypto.h"

namespace ostrel::test {

std::string unique_host(const std::string& label) {
  return label + "-" + core::uuid_v4().substr(0, 8) + ".example.org";
}

}  // namespace ostrel::test
