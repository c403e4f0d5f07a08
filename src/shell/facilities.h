#pragma once
// The facilities the program registers with the shell, each under the name the page
// uses in "plugin:<name>|<command>".
#include "shell/shell.h"

namespace ostrel::shell {

// "opener": open_url (within the opener's global scope), reveal_item_in_dir (within the
// page's file scope).
Facility opener_facility();
// "http": fetch, fetch_send, fetch_read_body, fetch_cancel, fetch_cancel_body, within
// the command scopes; TLS always verified.
Facility http_facility();
// "clipboard-manager": read_text, read_image.
Facility clipboard_facility();
// "dialog": open and save (native choosers); the page's alert and confirm become native
// dialogs.
Facility dialog_facility();

// Opens a file or folder with the application the desktop associates with it, without
// waiting for that application. Fails with the system's text when the path's metadata
// cannot be read, or with the launcher's own text. Through an application, the launch
// runs on the GTK thread (the opener's); without one (tests) on the caller's thread.
Status open_with_default_app(const AppHandle* app, const std::filesystem::path& path);

}  // namespace ostrel::shell
