#include "shell/user_input.h"

namespace ostrel::shell {

bool is_input_mark_uri(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.starts_with(kInputMarkPath)) return false;
  rest.remove_prefix(kInputMarkPath.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

void UserInputGate::note_input(std::string_view window, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return;
  auto it = seen_.find(window);
  if (it == seen_.end()) it = seen_.emplace(std::string(window), Seen{}).first;
  it->second = Seen{at, SpentOn::Nothing};
}

bool UserInputGate::fresh_locked(std::string_view window, Clock::time_point now) const {
  auto it = seen_.find(window);
  if (it == seen_.end()) return false;
  // A time before the input is no answer to it.
  return now >= it->second.at && now - it->second.at <= kWindow;
}

UserInputGate::DialogAnswer UserInputGate::take_for_dialog(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return DialogAnswer::AnotherOpen;
  if (!fresh_locked(window, now)) return DialogAnswer::NoInput;
  auto it = seen_.find(window);
  if (it->second.spent != SpentOn::Nothing) return DialogAnswer::NoInput;
  it->second.spent = SpentOn::Dialog;
  dialog_open_ = true;
  return DialogAnswer::Opens;
}

void UserInputGate::dialog_closed() {
  std::lock_guard lock(mutex_);
  dialog_open_ = false;
}

bool UserInputGate::take_for_clipboard(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!fresh_locked(window, now)) return false;
  auto it = seen_.find(window);
  if (it->second.spent == SpentOn::Dialog) return false;
  it->second.spent = SpentOn::Clipboard;
  return true;
}

void UserInputGate::reset() {
  std::lock_guard lock(mutex_);
  seen_.clear();
  dialog_open_ = false;
}

UserInputGate& user_input() {
  static UserInputGate gate;
  return gate;
}

}  // namespace ostrel::shell
