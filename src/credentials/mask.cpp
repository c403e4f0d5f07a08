/*
 * Shortens a key for display; a key of 8 characters or fewer shows none of itself.
 */
#include "credentials/mask.h"

#include "core/text.h"

namespace ostrel::credentials {

std::string mask_key(std::string_view key) {
  if (core::char_count(key) <= 8) return "****";
  std::string out(core::first_chars(key, 4));
  out += "…";
  out += core::last_chars(key, 4);
  return out;
}

}  // namespace ostrel::credentials
