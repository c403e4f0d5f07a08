#pragma once
// The program's own dialogs (the file choosers, the page's message boxes) as they run: over
// the window that asked, above the program's other windows and with the keyboard, while the
// page can move none of its windows; drawn greyed and taking no key or click until they have
// waited (`DialogWait`: shown for half a second, the keyboard still for a second, no button
// pressed for half a second), each press before then ringing the bell, nor a press of a key
// held from before they showed. Private to the shell; GTK thread only.
#include <gtk/gtk.h>

#include <functional>

namespace ostrel::shell {

// Runs `dialog` (a GtkDialog of the program's) modally for the window `asking` (null for
// none) and gives its response; the dialog is hidden, not destroyed, when it ends.
gint run_program_dialog(GtkWidget* dialog, GtkWindow* asking);

// A key or button press on one of the program's windows: a dialog that shows next counts it
// in its wait.
void note_window_press(const GdkEvent* event);

// Tells `watcher` (replacing any earlier one) when the first of the program's dialogs comes
// up, and when the last one goes.
void watch_program_dialogs(std::function<void(bool up)> watcher);

// Whether one of the program's dialogs is up now.
bool program_dialog_up();

// Raises and focuses the dialog shown last, if one is up: after the program itself brought
// one of its windows forward (a second start of the program reveals the main window).
void present_program_dialog();

}  // namespace ostrel::shell
