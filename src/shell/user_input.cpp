#include "shell/user_input.h"

namespace ostrel::shell {

namespace {

// GDK's key values, kept here so the rule is tested without GTK.
constexpr unsigned kKeyLowerV = 0x076;
constexpr unsigned kKeyUpperV = 0x056;
constexpr unsigned kKeyInsert = 0xff63;
constexpr unsigned kKeyKpInsert = 0xff9e;

bool within(UserInputGate::Clock::time_point at, UserInputGate::Clock::time_point now) {
  // A time before the input is no answer to it.
  return now >= at && now - at <= UserInputGate::kWindow;
}

}  // namespace

bool is_input_mark_uri(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.starts_with(kInputMarkPath)) return false;
  rest.remove_prefix(kInputMarkPath.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

bool is_paste_keystroke(unsigned keyval, bool control, bool shift, bool alt) {
  if (alt) return false;
  if (control && !shift && (keyval == kKeyLowerV || keyval == kKeyUpperV)) return true;
  return shift && !control && (keyval == kKeyInsert || keyval == kKeyKpInsert);
}

void UserInputGate::note_native_input(std::string_view window, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return;
  auto it = seen_.find(window);
  if (it == seen_.end()) it = seen_.emplace(std::string(window), Seen{}).first;
  Seen& s = it->second;
  s.has_input = true;
  s.input_at = at;
  s.marked = false;
  s.spent = false;
}

void UserInputGate::note_input(std::string_view window, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return;
  auto it = seen_.find(window);
  // A mark with no press of the user's behind it, or after that one's time, counts nothing.
  if (it == seen_.end() || !it->second.has_input || !within(it->second.input_at, at)) return;
  it->second.marked = true;
}

void UserInputGate::note_paste(std::string_view window, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return;
  auto it = seen_.find(window);
  if (it == seen_.end()) it = seen_.emplace(std::string(window), Seen{}).first;
  Seen& s = it->second;
  s.has_paste = true;
  s.paste_at = at;
  s.text_read = false;
  s.image_read = false;
  // The press that pasted (or chose 粘贴) is spent on the paste.
  if (s.has_input) s.spent = true;
}

UserInputGate::Seen* UserInputGate::usable_locked(std::string_view window, Clock::time_point now, bool need_mark) {
  auto it = seen_.find(window);
  if (it == seen_.end()) return nullptr;
  Seen& s = it->second;
  if (!s.has_input || s.spent || !within(s.input_at, now)) return nullptr;
  if (need_mark && !s.marked) return nullptr;
  return &s;
}

UserInputGate::DialogAnswer UserInputGate::take_for_dialog(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return DialogAnswer::AnotherOpen;
  Seen* s = usable_locked(window, now, true);
  if (s == nullptr) return DialogAnswer::NoInput;
  s->spent = true;
  dialog_open_ = true;
  return DialogAnswer::Opens;
}

void UserInputGate::dialog_closed() {
  std::lock_guard lock(mutex_);
  dialog_open_ = false;
}

bool UserInputGate::take_for_opener(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return false;
  Seen* s = usable_locked(window, now, true);
  if (s == nullptr) return false;
  s->spent = true;
  return true;
}

bool UserInputGate::take_for_link(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return false;
  Seen* s = usable_locked(window, now, false);
  if (s == nullptr) return false;
  s->spent = true;
  return true;
}

bool UserInputGate::take_for_clipboard(std::string_view window, Read what, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(window);
  if (it == seen_.end()) return false;
  Seen& s = it->second;
  if (!s.has_paste || !within(s.paste_at, now)) return false;
  bool& read = what == Read::Text ? s.text_read : s.image_read;
  if (read) return false;
  read = true;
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
