#pragma once
// The keyboard's own word on which keys are down, and the display server's clock its input
// events are stamped by. Private to the shell.
#include <gtk/gtk.h>

#include <optional>
#include <set>

namespace ostrel::shell {

// The keys down on the keyboard now, by hardware code (the code GDK's key events carry).
std::set<unsigned> keys_down(GdkDisplay* display);

// The display server's time now, in the milliseconds its input events carry (their `time`),
// asked through the realized `window`; none where there is no such question (Wayland).
std::optional<guint32> server_time(GtkWidget* window);

}  // namespace ostrel::shell
