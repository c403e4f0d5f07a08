#pragma once
// The facilities the program registers with the shell, each under the name the page
// uses in "plugin:<name>|<command>".
#include <filesystem>
#include <functional>
#include <string>

#include "shell/invoke.h"
#include "shell/shell.h"
#include "shell/user_input.h"

namespace ostrel::shell {

// "opener": open_url (within the opener's global scope), reveal_item_in_dir (within the
// page's file scope).
Facility opener_facility();
// "http": fetch, fetch_send, fetch_read_body, fetch_cancel, fetch_cancel_body, within
// the command scopes; TLS always verified.
Facility http_facility();
// "clipboard-manager": read_text, read_image.
Facility clipboard_facility();
// "dialog": open and save (native choosers); the page's alert, confirm and prompt become native
// dialogs.
Facility dialog_facility();

// Hands an address (a web address, or a file's or folder's file:// address) to the
// application the desktop associates with it, without waiting for that application. This and
// `open_with_default_app` are the only ways anything leaves for the desktop, and each takes
// the user's press the gate gave (`SpentPress`): nothing reaches the desktop without one, and
// one press hands over one thing. A launch that fails opened nothing and gives the press back
// (the page's fallback may still use it within the press's second). Runs on the GTK thread.
Status open_uri_on_desktop(SpentPress press, const std::string& uri);

// Opens a file or folder with the application the desktop associates with it, without
// waiting for that application; the press as for `open_uri_on_desktop`. Fails with the
// system's text when the path's metadata cannot be read, or with the launcher's own text.
// Through an application, the launch runs on the GTK thread (the opener's); without one
// (tests) on the caller's thread.
Status open_with_default_app(const AppHandle* app, SpentPress press, const std::filesystem::path& path);

// The opener of a page command that hands the desktop a file or a folder: each use spends the
// user's press in the calling window, and only a call whose row the page script marks may
// take one (`Invocation::user_press_allowed`), so an opener missing from the page's marked
// commands opens nothing even after a click. Refused with kOpenFileWithoutInput.
using PathOpener = std::function<Status(const std::filesystem::path&)>;
PathOpener press_opener(const Invocation& inv);

}  // namespace ostrel::shell
