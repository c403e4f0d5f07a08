/*
 * Recognises a full device or a used-up quota and words the message for it. The error_code form
 * checks the category first, since other categories may give the same numbers another meaning.
 */
#include "core/disk.h"

#include "core/text.h"

#include <cerrno>

#include <fmt/format.h>

namespace ostrel::core {

bool is_disk_full(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

bool is_disk_full(const std::error_code& ec) {
  return (ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
         is_disk_full(ec.value());
}

std::string disk_full_text(std::string_view action, std::string_view path, int errnum) {
  return fmt::format("磁盘空间不足，{}失败：{}（{}）", action, path, os_error_text(errnum));
}

}  // namespace ostrel::core
