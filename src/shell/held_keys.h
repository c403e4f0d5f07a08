#pragma once
// The keyboard's own word on which keys are down, and the program's dialogs that take no
// press of a key held from before they showed. Private to the shell.
#include <gtk/gtk.h>

#include <set>

namespace ostrel::shell {

// The keys down on the keyboard now, by hardware code (the code GDK's key events carry).
std::set<unsigned> keys_down(GdkDisplay* display);

// Makes `dialog` (a window of the program's own: a file chooser, a message box) take no press
// of a key that was down when it appeared or when it got the keyboard again, nor that key's
// auto-repeats, until the key is let go: a held Enter that opened it does not also answer it.
void ignore_keys_held_before(GtkWidget* dialog);

}  // namespace ostrel::shell
