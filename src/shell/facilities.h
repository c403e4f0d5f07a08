#pragma once
// The facilities the program registers with the shell, each under the name the page
// uses in "plugin:<name>|<command>".
#include "shell/shell.h"

namespace ostrel::shell {

// "opener": open_url (within the opener's global scope), reveal_item_in_dir.
Facility opener_facility();
// "http": fetch, fetch_send, fetch_read_body, fetch_cancel, fetch_cancel_body, within
// the command scopes; TLS always verified.
Facility http_facility();
// "clipboard-manager": read_text, read_image.
Facility clipboard_facility();
// "dialog": open (native chooser); the page's alert and confirm become native dialogs.
Facility dialog_facility();

}  // namespace ostrel::shell
