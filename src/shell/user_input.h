#pragma once
// The user's own input in a window, as the engine reports it, for the facilities that act
// only in answer to it: a file dialog opens, and the clipboard is read, only shortly after a
// click or key press of the user's. The page script learns of one by starting a hidden frame
// at the input mark below while it handles the call; the engine marks that navigation as
// started by the user only while it dispatches the user's real input (WebDriver's included,
// a script's own click or key event never), so no page script can stage one.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel::shell {

// The path, below the page's origin, that the page script's hidden frame asks for. It is
// never loaded: the navigation only carries the engine's word.
inline constexpr std::string_view kInputMarkPath = "/__user-input";

// Whether `uri` is the input mark of the page origin `origin`.
bool is_input_mark_uri(std::string_view uri, std::string_view origin);

class UserInputGate {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after the user's input a dialog may still open or the clipboard be read: the
  // page's own flows call at once, in the handler of the click or key press.
  static constexpr auto kWindow = std::chrono::milliseconds(1000);

  // Input of the user's in `window`, seen at `at`. Input while a dialog is open belongs to
  // the dialog and opens nothing after it.
  void note_input(std::string_view window, Clock::time_point at);
  // Whether a file dialog may open for `window` now; if so the input is spent on it (one
  // click never opens a chain of dialogs) and no other dialog opens until `dialog_closed`.
  enum class DialogAnswer { Opens, NoInput, AnotherOpen };
  DialogAnswer take_for_dialog(std::string_view window, Clock::time_point now);
  void dialog_closed();
  // Whether the clipboard may be read for `window` now. A paste reads the picture and the
  // text both, so the input serves more reads, but it is spent on the paste: it opens no
  // dialog, and the input that opened one reads nothing.
  bool take_for_clipboard(std::string_view window, Clock::time_point now);
  // Forgets everything (tests start afresh).
  void reset();

 private:
  enum class SpentOn { Nothing, Dialog, Clipboard };
  struct Seen {
    Clock::time_point at;
    SpentOn spent = SpentOn::Nothing;
  };
  bool fresh_locked(std::string_view window, Clock::time_point now) const;

  mutable std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_;
  bool dialog_open_ = false;
};

// The program's one gate, fed by the windows and read by the facilities.
UserInputGate& user_input();

// The refusals the facilities answer with.
inline constexpr std::string_view kDialogWithoutInput =
    "文件对话框只在你点击或按键之后打开：这次不是你的操作打开的，请再点一次按钮";
inline constexpr std::string_view kDialogAlreadyOpen = "已经有一个文件对话框开着：先关掉它";
inline constexpr std::string_view kClipboardWithoutPaste =
    "剪贴板只在你粘贴时读取（按 Ctrl+V，或点菜单里的「粘贴」）：这次不是你的操作";

}  // namespace ostrel::shell
