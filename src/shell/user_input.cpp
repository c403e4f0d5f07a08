/*
 * Decides whether a page's request comes from a real press or paste of the user's, and when a
 * dialog starts to take input. Windows report presses, releases, focus changes and marks to
 * UserInputGate, which keeps one Seen record per window; the take_for_ methods then check that
 * record and use it up. Each public method of the gate locks mutex_ once, and the helpers ending
 * in _locked expect it held, so they must not lock it again. dialog_open_ is shared by all
 * windows: a dialog of one holds back the others. DialogWait stands apart, with no lock and no
 * clock of its own.
 */
#include "shell/user_input.h"

#include <algorithm>

namespace ostrel::shell {

namespace {

using Clock = std::chrono::steady_clock;

// GDK's key values, kept here so the rule is tested without GTK.
constexpr unsigned kKeyLowerV = 0x076;
constexpr unsigned kKeyUpperV = 0x056;
constexpr unsigned kKeyInsert = 0xff63;
constexpr unsigned kKeyKpInsert = 0xff9e;
constexpr unsigned kKeyReturn = 0xff0d;
constexpr unsigned kKeyKpEnter = 0xff8d;
constexpr unsigned kKeyIsoEnter = 0xfe34;
constexpr unsigned kKeySpace = 0x020;
constexpr unsigned kKeyKpSpace = 0xff80;

// Both ends count: with a press at 5.0 s, 5.0 s and 6.0 s are within the window, while 4.9 s and
// 6.1 s are not.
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
  // The path must end here or go on with a query or fragment: "/__user-input?3" is the mark,
  // "/__user-input2" is another path.
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

bool is_paste_keystroke(unsigned keyval, bool control, bool shift, bool alt) {
  if (alt) return false;
  // The upper-case value is needed as well because Caps Lock gives it with no Shift held.
  // Ctrl+Shift+V is not counted.
  if (control && !shift && (keyval == kKeyLowerV || keyval == kKeyUpperV)) return true;
  return shift && !control && (keyval == kKeyInsert || keyval == kKeyKpInsert);
}

bool is_activation_key(unsigned keyval, bool control, bool alt) {
  if (control || alt) return false;
  return keyval == kKeyReturn || keyval == kKeyKpEnter || keyval == kKeyIsoEnter || keyval == kKeySpace ||
         keyval == kKeyKpSpace;
}

// Replaces both sets rather than adding to them, so a key whose release went to another window
// does not stay down here for good.
void HeldKeys::focus_in(const std::set<unsigned>& down) {
  down_ = down;
  before_ = down;
}

HeldKeys::Press HeldKeys::press(unsigned keycode) {
  // Asked first, because a key held from before is in down_ too and would otherwise pass for a
  // mere repeat.
  if (before_.contains(keycode)) return Press::HeldFromBefore;
  // A key held down repeats its press with no release between: still the first press.
  return down_.insert(keycode).second ? Press::New : Press::Repeat;
}

void HeldKeys::release(unsigned keycode) {
  down_.erase(keycode);
  before_.erase(keycode);
}

DialogWait::DialogWait(Clock::time_point shown, Clock::duration double_click)
    : shown_for_(std::max<Clock::duration>(kShown, double_click)), shown_(shown) {}

void DialogWait::shown(Clock::time_point at, std::optional<Clock::time_point> last_key,
                       std::optional<Clock::time_point> last_button) {
  shown_ = at;
  last_key_ = last_key;
  last_button_ = last_button;
  taking_ = false;
}

// The latest of the three limits wins. Shown at 10.0 s with a 0.5 s show time, last key at 9.8 s
// and last button at 9.9 s: the limits are 10.5, 10.8 and 10.4 s, so input is taken from 10.8 s.
Clock::time_point DialogWait::takes_input_from() const {
  Clock::time_point from = shown_ + shown_for_;
  if (last_key_) from = std::max(from, *last_key_ + kKeyboardStill);
  if (last_button_) from = std::max(from, *last_button_ + kButtonsStill);
  return from;
}

// An ignored press is recorded and so pushes the start back: a key at 10.6 s, when input was due
// at 10.8 s, moves it to 11.6 s. Once the dialog takes input, presses are no longer recorded.
bool DialogWait::press(Press what, Clock::time_point at) {
  if (takes_input(at)) return true;
  // A clock that stands before the last press starts nothing earlier.
  auto& last = what == Press::Key ? last_key_ : last_button_;
  if (!last || at > *last) last = at;
  return false;
}

bool DialogWait::takes_input(Clock::time_point now) {
  // Latched: after the first yes, the answer stays yes until shown() clears it, so asking changes
  // state.
  if (!taking_ && now >= takes_input_from()) taking_ = true;
  return taking_;
}

// Makes an empty record for a window not met before. Map nodes do not move, so the reference stays
// good when other windows are added, until reset() clears the map.
UserInputGate::Seen& UserInputGate::seen_locked(std::string_view window) {
  auto it = seen_.find(window);
  if (it == seen_.end()) it = seen_.emplace(std::string(window), Seen{}).first;
  return it->second;
}

// A new press starts with no mark and unspent, whatever became of the one before; the paste fields
// are left alone.
void UserInputGate::input_locked(Seen& s, Clock::time_point at, Seen::Source source, unsigned code) {
  s.has_input = true;
  s.input_at = at;
  s.marked = false;
  s.spent = false;
  s.source = source;
  s.source_code = code;
}

void UserInputGate::released_locked(Seen& s, Seen::Source source, unsigned code, Clock::time_point at) {
  if (s.source != source || s.source_code != code) return;
  s.source = Seen::Source::None;
  // The same press, not a new one: spent stays spent, and a dialog's input stays its own.
  if (dialog_open_ || !s.has_input || at < s.input_at) return;
  s.input_at = at;
}

// Opens one text read and one picture read, even if the previous paste's reads were never used.
void UserInputGate::paste_locked(Seen& s, Clock::time_point at) {
  s.has_paste = true;
  s.paste_at = at;
  s.text_read = false;
  s.image_read = false;
  // The press that pasted (or chose 粘贴) is spent on the paste.
  if (s.has_input) s.spent = true;
}

void UserInputGate::note_native_input(std::string_view window, Clock::time_point at, unsigned button) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return;
  input_locked(seen_locked(window), at, Seen::Source::Button, button);
}

void UserInputGate::note_button_release(std::string_view window, unsigned button, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(window);
  if (it != seen_.end()) released_locked(it->second, Seen::Source::Button, button, at);
}

UserInputGate::KeyCounted UserInputGate::note_key_press(std::string_view window, const KeyPress& key,
                                                        Clock::time_point at) {
  std::lock_guard lock(mutex_);
  Seen& s = seen_locked(window);
  // Recorded before the dialog check, so that a key pressed while a dialog is open is still known
  // to be down and its repeats are not taken for new presses.
  if (s.keys.press(key.keycode) != HeldKeys::Press::New) return KeyCounted::Nothing;
  if (dialog_open_) return KeyCounted::Nothing;
  if (is_paste_keystroke(key.keyval, key.control, key.shift, key.alt)) {
    paste_locked(s, at);
    return KeyCounted::Paste;
  }
  if (!is_activation_key(key.keyval, key.control, key.alt)) return KeyCounted::Nothing;
  input_locked(s, at, Seen::Source::Key, key.keycode);
  return KeyCounted::Input;
}

void UserInputGate::note_key_release(std::string_view window, unsigned keycode, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(window);
  if (it == seen_.end()) return;
  // The key is let go whether or not it made the input; otherwise its next press would count as a
  // repeat.
  it->second.keys.release(keycode);
  released_locked(it->second, Seen::Source::Key, keycode, at);
}

void UserInputGate::note_focus_lost(std::string_view window) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(window);
  // The keys stay as they were: which are still down when the keyboard comes back, the
  // keyboard tells then.
  if (it != seen_.end()) it->second.source = Seen::Source::None;
}

void UserInputGate::note_focus_in(std::string_view window, const std::set<unsigned>& down) {
  std::lock_guard lock(mutex_);
  keys_back_locked(window, down);
}

void UserInputGate::note_input(std::string_view window, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return;
  // Looked up without making a record, since a mark for an unknown window has no press to confirm.
  auto it = seen_.find(window);
  // A mark with no press of the user's behind it, or after that one's time, counts nothing.
  if (it == seen_.end() || !it->second.has_input || !within(it->second.input_at, at)) return;
  it->second.marked = true;
}

void UserInputGate::note_paste(std::string_view window, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return;
  paste_locked(seen_locked(window), at);
}

// Returns the record without spending it. The caller sets spent under the same lock, so two calls
// cannot both use one press.
UserInputGate::Seen* UserInputGate::usable_locked(std::string_view window, Clock::time_point now, bool need_mark) {
  auto it = seen_.find(window);
  if (it == seen_.end()) return nullptr;
  Seen& s = it->second;
  if (!s.has_input || s.spent || !within(s.input_at, now)) return nullptr;
  if (need_mark && !s.marked) return nullptr;
  return &s;
}

UserInputGate::DialogAnswer UserInputGate::dialog_locked(std::string_view window, Clock::time_point now,
                                                         bool need_mark) {
  // Checked before the input, so a request refused for this reason leaves the press unspent.
  if (dialog_open_) return DialogAnswer::AnotherOpen;
  Seen* s = usable_locked(window, now, need_mark);
  if (s == nullptr) return DialogAnswer::NoInput;
  s->spent = true;
  // Stays set until dialog_closed() or reset(). Whoever gets Opens must report the close, even if
  // the dialog failed to show, or all windows stay blocked.
  dialog_open_ = true;
  return DialogAnswer::Opens;
}

UserInputGate::DialogAnswer UserInputGate::take_for_dialog(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return dialog_locked(window, now, true);
}

UserInputGate::DialogAnswer UserInputGate::take_for_file_field(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return dialog_locked(window, now, false);
}

void UserInputGate::keys_back_locked(std::string_view window, const std::set<unsigned>& down) {
  Seen& s = seen_locked(window);
  s.keys.focus_in(down);
  s.source = Seen::Source::None;
}

void UserInputGate::dialog_closed(std::string_view window, const std::set<unsigned>& down) {
  std::lock_guard lock(mutex_);
  dialog_open_ = false;
  // The spent flag is not touched, so the press that opened this dialog cannot open a second one.
  keys_back_locked(window, down);
}

std::optional<SpentPress> UserInputGate::take_for_opener(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return std::nullopt;
  Seen* s = usable_locked(window, now, true);
  if (s == nullptr) return std::nullopt;
  s->spent = true;
  return SpentPress(std::string(window));
}

// Clears only the spent flag. The time and the mark stay, so giving a press back does not lengthen
// its second.
void UserInputGate::give_back(SpentPress press) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(press.window_);
  if (it != seen_.end() && it->second.has_input) it->second.spent = false;
}

std::optional<SpentPress> UserInputGate::take_for_link(std::string_view window, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (dialog_open_) return std::nullopt;
  Seen* s = usable_locked(window, now, false);
  if (s == nullptr) return std::nullopt;
  s->spent = true;
  return SpentPress(std::string(window));
}

bool UserInputGate::take_for_clipboard(std::string_view window, Read what, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(window);
  if (it == seen_.end()) return false;
  Seen& s = it->second;
  if (!s.has_paste || !within(s.paste_at, now)) return false;
  // A reference into the record, so setting it below uses up that kind of read: after one paste, a
  // text read leaves the picture read available, but a second text read is refused.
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
