#pragma once
// The page's own file fields (`<input type=file>`), answered by the program's chooser rather
// than the engine's. Private to the shell; GTK thread only.
#include <webkit2/webkit2.h>

namespace ostrel::shell {

struct ShellWindow;

// Answers the engine's file chooser `request` of window `w`: the program's own open dialog,
// only for a window that may ask dialogs and on a press of the user's that no other dialog
// took; the files chosen (each through the open dialog's refusals, a refusal told to the
// user), or a cancel. Returns once the request is answered.
void answer_file_field(ShellWindow& w, WebKitFileChooserRequest* request);

}  // namespace ostrel::shell
