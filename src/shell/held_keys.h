#pragma once
// The keyboard's own word on which keys are down. Private to the shell.
#include <gtk/gtk.h>

#include <set>

namespace ostrel::shell {

// The keys down on the keyboard now, by hardware code (the code GDK's key events carry).
std::set<unsigned> keys_down(GdkDisplay* display);

}  // namespace ostrel::shell
