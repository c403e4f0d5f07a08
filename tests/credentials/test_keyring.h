#pragma once
// Keyring suites talk only to the private keyring scripts/run-tests starts (a
// gnome-keyring in its own D-Bus session), never to a user's own keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ostrel::test {

inline bool private_keyring_present() {
  return std::getenv("OSTREL_TEST_SESSION") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

// Tests of one run share that keyring and run in parallel: each uses hosts of its own.
std::string unique_host(const std::string& label = "site");

}  // namespace ostrel::test

#define REQUIRE_PRIVATE_KEYRING()                                                                          \
  do {                                                                                                     \
    if (!::ostrel::test::private_keyring_present())                                                        \
      GTEST_SKIP() << "no private D-Bus session with a keyring: run this suite through scripts/run-tests"; \
  } while (0)
