#pragma once
// The user's own input in a window, for the facilities that act only in answer to it: a
// file dialog opens, and the desktop opens an address, a file or a folder, only shortly after
// a click or key press of the user's; the clipboard is read only for the user's paste.
//
// Only what activates a control counts: a pointer button's press, and Enter or Space. A
// letter typed into a field, an arrow, Backspace or a modifier alone opens nothing, and an
// auto-repeat of a held key is the same press as the first: a script listening to keys gets
// nothing from the letters typed and one use from a held Enter.
//
// Two words make an input count. The window sees the press itself natively (GTK's key and
// button events on the view carry real input only: no page script makes one), and the page
// script starts a hidden frame at the input mark below while it handles the call; the engine
// marks that navigation as started by the user only while it dispatches the user's real
// input, so no timer or event of the page's own passes for it. One native input is spent by
// its first use, however many marks follow it (a chain of timers started in one click).
//
// A key that is already down when the view gets the keyboard (back from a dialog, a message
// box, another window, or a focus move the page asked for itself) is held: neither its
// auto-repeats nor anything else of it counts until it is let go. The window reads which keys
// are down from the keyboard itself as the focus comes, and as a dialog or message box it
// asked closes (the keyboard may come back to it with no focus event), rather than from the
// releases it may never see. The second of a press that counted runs from its release when the view sees it:
// a button acts on the release of a click or a Space, however long the user held it.
// A paste is its own native word: the paste keystroke (Ctrl+V, Shift+Insert) or 粘贴 in the
// menu the window shows natively; it serves one read of text and one of a picture (a held
// keystroke pastes once).
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::shell {

// The path, below the page's origin, that the page script's hidden frame asks for. It is
// never loaded: the navigation only carries the engine's word.
inline constexpr std::string_view kInputMarkPath = "/__user-input";

// Whether `uri` is the input mark of the page origin `origin`.
bool is_input_mark_uri(std::string_view uri, std::string_view origin);

// Whether a key press is the paste keystroke: Ctrl+V (either case, no Alt) or Shift+Insert.
// `keyval` is GDK's; the modifiers as GDK gives them.
bool is_paste_keystroke(unsigned keyval, bool control, bool shift, bool alt);

// Whether a key press activates a control as a click does: Enter or Space (either keypad's
// too), with no Ctrl or Alt held (Shift may be).
bool is_activation_key(unsigned keyval, bool control, bool alt);

// One key press as GDK gives it: the key's hardware code (the same on every auto-repeat of a
// held key, whatever the layout makes of it), its key value and the modifiers held.
struct KeyPress {
  unsigned keycode = 0;
  unsigned keyval = 0;
  bool control = false;
  bool shift = false;
  bool alt = false;
};

class UserInputGate;

// A press of the user's spent on handing the desktop an address, a file or a folder. Only the
// gate makes one, and every call that hands something to the desktop takes one by value: no
// code reaches the desktop without the user's press, and one press hands over one thing.
class SpentPress {
 public:
  SpentPress(SpentPress&& other) noexcept : window_(std::move(other.window_)) { other.window_.clear(); }
  SpentPress& operator=(SpentPress&& other) noexcept {
    window_ = std::move(other.window_);
    other.window_.clear();
    return *this;
  }
  SpentPress(const SpentPress&) = delete;
  SpentPress& operator=(const SpentPress&) = delete;
  ~SpentPress() = default;

 private:
  friend class UserInputGate;
  explicit SpentPress(std::string window) : window_(std::move(window)) {}
  std::string window_;  // empty once moved from
};

// The keys down as one window sees them, by hardware code. A key pressed in the window is
// down until its release; a key that was down when the window got the keyboard is held from
// before until its release.
class HeldKeys {
 public:
  // The keyboard came to the window with the keys `down` pressed (as the keyboard tells):
  // each is held from before, and a key let go elsewhere meanwhile is down no longer.
  void focus_in(const std::set<unsigned>& down);
  enum class Press { New, Repeat, HeldFromBefore };
  // A press of `keycode`: new, an auto-repeat of one pressed here, or of a key held from before.
  Press press(unsigned keycode);
  void release(unsigned keycode);

 private:
  std::set<unsigned> down_;
  std::set<unsigned> before_;  // held from before the window got the keyboard; within down_
};

// A dialog's wait before it takes input: it takes none until it has shown for half a second
// (for a click, no less than the desktop's double-click time), the keyboard has been still for
// a second and no pointer button has been pressed for half a second, counting the presses on
// the program's windows before it showed. A press before then is ignored and starts its wait
// again. Once it takes input it takes every key and click until it shows again. Typing that
// runs on into a dialog the page asked in the middle of it answers nothing, nor does the
// second click of a double-click the page aimed at the place the dialog appears, while a user
// who looks at the dialog first types or clicks into it as usual. The clock is the caller's.
class DialogWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kShown = std::chrono::milliseconds(500);
  static constexpr auto kKeyboardStill = std::chrono::milliseconds(1000);
  static constexpr auto kButtonsStill = std::chrono::milliseconds(500);
  enum class Press { Key, Button };

  // `double_click` is the desktop's double-click time: a click no sooner than that after the
  // show is a click of its own.
  explicit DialogWait(Clock::time_point shown, Clock::duration double_click = Clock::duration::zero());
  // The dialog showed (again) at `at`; the program's windows saw their last key and button
  // pressed at these times (none when never): the wait starts over.
  void shown(Clock::time_point at, std::optional<Clock::time_point> last_key = std::nullopt,
             std::optional<Clock::time_point> last_button = std::nullopt);
  // A press at `at`: whether the dialog takes it.
  bool press(Press what, Clock::time_point at);
  // Whether the dialog takes input at `now`, when nothing is pressed before then.
  bool takes_input(Clock::time_point now);
  // When it will take input, if nothing is pressed until then.
  Clock::time_point takes_input_from() const;

 private:
  Clock::duration shown_for_;
  Clock::time_point shown_;
  std::optional<Clock::time_point> last_key_, last_button_;  // the last press of each, ignored or before the show
  bool taking_ = false;
};

class UserInputGate {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after the user's input a dialog may still open, an address be opened or the
  // clipboard be read: the page's own flows call at once, in the handler of the input.
  static constexpr auto kWindow = std::chrono::milliseconds(1000);

  // The press of pointer button `button` of the user's on `window`'s view, seen natively at
  // `at`. Input while a dialog is open belongs to the dialog and opens nothing after it.
  void note_native_input(std::string_view window, Clock::time_point at, unsigned button = 1);
  // That button let go at `at`: the press's second runs from here (a control acts on the
  // release), unless another press came between or the view lost the keyboard meanwhile.
  void note_button_release(std::string_view window, unsigned button, Clock::time_point at);
  // A key press of the user's on `window`'s view: the input of a press that activates, the
  // paste of a paste keystroke, nothing for any other key, for a key still held since its
  // last press (an auto-repeat) or for one held since before the view got the keyboard.
  enum class KeyCounted { Nothing, Input, Paste };
  KeyCounted note_key_press(std::string_view window, const KeyPress& key, Clock::time_point at);
  // The key with `keycode` let go at `at`: its next press is a new one, and a press of it
  // that counted has its second from here, as a button's.
  void note_key_release(std::string_view window, unsigned keycode, Clock::time_point at);
  // The view lost the keyboard: a release it sees after this restarts no press's second.
  void note_focus_lost(std::string_view window);
  // The view got the keyboard with the keys `down` pressed (hardware codes, as the keyboard
  // itself tells): each counts for nothing until its release. Also as a message box of the
  // window's page closes, which need not hand the keyboard back through a focus event.
  void note_focus_in(std::string_view window, const std::set<unsigned>& down);
  // The engine's word that the page handles the user's input now (the input mark).
  void note_input(std::string_view window, Clock::time_point at);
  // The user's paste in `window` (its keystroke or the native menu's 粘贴), seen at `at`.
  // The input it came with opens no dialog.
  void note_paste(std::string_view window, Clock::time_point at);

  // Whether a file dialog may open for `window` now; if so the input is spent on it and no
  // other dialog opens until `dialog_closed`.
  enum class DialogAnswer { Opens, NoInput, AnotherOpen };
  DialogAnswer take_for_dialog(std::string_view window, Clock::time_point now);
  // The same for the chooser of a page's file field: the engine asks one only while the page
  // handles the user's own input (a click on the field, or its click() in that handler), so
  // its request is the engine's word and no mark is needed; the press is spent as for a dialog.
  DialogAnswer take_for_file_field(std::string_view window, Clock::time_point now);
  // The file dialog `window` asked closed with the keys `down` pressed (as the keyboard
  // tells): another may open, and the window's keys are read as at a focus-in, since the
  // keyboard need not come back to it through a focus event (no window manager, or one that
  // does not focus a dialog). A key let go in the dialog is down no longer.
  void dialog_closed(std::string_view window, const std::set<unsigned>& down);
  // The press, when the desktop may open what the page names now; the input is spent on it.
  std::optional<SpentPress> take_for_opener(std::string_view window, Clock::time_point now);
  // A press taken for something that then did not happen: unspent again, so the page's next
  // call for the same press (its fallback) may still use it within the press's second.
  void give_back(SpentPress press);
  // The press, when a link the engine says the user followed may go to the desktop: a native
  // input unspent (the navigation's own flag is the engine's mark); the input is spent on it.
  std::optional<SpentPress> take_for_link(std::string_view window, Clock::time_point now);
  // Whether the clipboard's text (or picture) may be read for `window` now: once each per paste.
  enum class Read { Text, Image };
  bool take_for_clipboard(std::string_view window, Read what, Clock::time_point now);
  // Forgets everything (tests start afresh).
  void reset();

 private:
  struct Seen {
    bool has_input = false;
    Clock::time_point input_at;  // the native press
    bool marked = false;         // the engine's mark came for it
    bool spent = false;
    bool has_paste = false;
    Clock::time_point paste_at;
    bool text_read = false;
    bool image_read = false;
    HeldKeys keys;
    // What made the input, while it is down: its release restarts the input's second.
    enum class Source { None, Key, Button } source = Source::None;
    unsigned source_code = 0;
  };
  Seen& seen_locked(std::string_view window);
  void input_locked(Seen& s, Clock::time_point at, Seen::Source source, unsigned code);
  void released_locked(Seen& s, Seen::Source source, unsigned code, Clock::time_point at);
  void paste_locked(Seen& s, Clock::time_point at);
  // The keyboard came back to `window` with the keys `down` pressed.
  void keys_back_locked(std::string_view window, const std::set<unsigned>& down);
  // The window's input when it is fresh, marked and unspent (with `need_mark`), else null.
  Seen* usable_locked(std::string_view window, Clock::time_point now, bool need_mark);
  DialogAnswer dialog_locked(std::string_view window, Clock::time_point now, bool need_mark);

  std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_;
  bool dialog_open_ = false;
};

// The program's one gate, fed by the windows and read by the facilities.
UserInputGate& user_input();

// The refusals the facilities answer with.
inline constexpr std::string_view kDialogWithoutInput =
    "文件对话框只在你点击或按键之后打开：这次不是你的操作打开的，请再点一次按钮";
inline constexpr std::string_view kDialogAlreadyOpen = "已经有一个文件对话框开着：先关掉它";
inline constexpr std::string_view kWindowWhileDialog =
    "对话框开着时页面不能显示、切换、最小化、最大化、全屏、置顶、移动或缩放窗口，也不能开新窗口：先关掉对话框";
inline constexpr std::string_view kClipboardWithoutPaste =
    "剪贴板只在你粘贴时读取（按 Ctrl+V，或右键菜单里的「粘贴」）：这次不是你的操作";
inline constexpr std::string_view kOpenerWithoutInput = "链接只在你点击之后用浏览器打开：这次不是你的操作，请再点一次";
inline constexpr std::string_view kOpenFileWithoutInput =
    "文件和文件夹只在你点击之后交给系统程序打开：这次不是你的操作，请再点一次";

}  // namespace ostrel::shell
