#pragma once
// A device with no space left (or a quota used up): the writers answer it with one text.
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::core {

bool is_disk_full(int errnum);
bool is_disk_full(const std::error_code& ec);
// "磁盘空间不足，{action}失败：{path}（{error text}）".
std::string disk_full_text(std::string_view action, std::string_view path, int errnum);

}  // namespace ostrel::core
