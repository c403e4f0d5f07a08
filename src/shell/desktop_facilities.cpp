// Facilities over the desktop: the opener, the clipboard and the file choosers. Their
// calls arrive on the GTK main thread, where GTK wants them.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "shell/facilities.h"
#include "shell/file_field.h"
#include "shell/file_scope.h"
#include "shell/glib_ptr.h"
#include "shell/held_keys.h"
#include "shell/image.h"
#include "shell/program_dialogs.h"
#include "shell/shell_core.h"
#include "shell/user_input.h"

namespace ostrel::shell {

namespace {

constexpr const char* kTarget = "ostrelai_lib::shell::opener";

// org.freedesktop.FileManager1.ShowItems selects the items in the user's file manager;
// without one, the folder itself is opened. The press is the caller's: a reveal that showed
// nothing spends it on that folder.
bool show_items(const SpentPress& /*press*/, const std::vector<std::string>& uris) {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&items, "s", u.c_str());
  GVariant* result = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  bus.reset();
  if (!result) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(result);
  return true;
}

}  // namespace

Status open_uri_on_desktop(SpentPress press, const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  user_input().give_back(std::move(press));
  return std::unexpected(text);
}

Status open_with_default_app(const AppHandle* app, SpentPress press, const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    user_input().give_back(std::move(press));
    return std::unexpected(core::os_error_text(errno));
  }
  GError* error = nullptr;
  GCharPtr raw(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (raw == nullptr) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    user_input().give_back(std::move(press));
    return std::unexpected(text);
  }
  std::string uri(raw.get());
  if (app == nullptr || !app->valid()) return open_uri_on_desktop(std::move(press), uri);
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  // The promise and the press live only in the posted work: a main loop that has ended drops
  // them (the press stays spent), and the wait below ends with a broken promise instead of
  // hanging.
  app->run_on_main([done = std::move(done), held = std::make_shared<SpentPress>(std::move(press)), uri] {
    done->set_value(open_uri_on_desktop(std::move(*held), uri));
  });
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::unexpected(std::string("桌面启动器没有回应"));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("程序正在退出"));
  }
}

PathOpener press_opener(const Invocation& inv) {
  const AppHandle* app = inv.app();
  return
      [app, window = inv.window_label(), marked = inv.user_press_allowed()](const std::filesystem::path& p) -> Status {
        auto press = marked ? user_input().take_for_opener(window, UserInputGate::Clock::now()) : std::nullopt;
        if (!press) return std::unexpected(std::string(kOpenFileWithoutInput));
        return open_with_default_app(app, std::move(*press), p);
      };
}

namespace {

void opener(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  if (call.command == "open_url") {
    auto url = inv.required<std::string>("url");
    if (!url) return inv.reject(url.error());
    if (!call.grant.permits_url(*url)) return inv.reject(fmt::format("Not allowed to open url {}", *url));
    // The desktop's browser goes only where the user's own click just asked it to.
    auto press = user_input().take_for_opener(inv.window_label(), UserInputGate::Clock::now());
    if (!press) return inv.reject(std::string(kOpenerWithoutInput));
    if (auto opened = open_uri_on_desktop(std::move(*press), *url); !opened)
      return inv.reject(fmt::format("Failed to open url {}: {}", *url, opened.error()));
    return inv.resolve(nullptr);
  }
  if (call.command == "reveal_item_in_dir") {
    auto paths = inv.required<std::vector<std::string>>("paths");
    if (!paths) return inv.reject(paths.error());
    if (paths->empty()) return inv.reject("no path given");
    std::vector<std::string> uris;
    for (const auto& p : *paths) {
      if (auto refused = reveal_refusal(p)) return inv.reject(*refused);
      GCharPtr uri(g_filename_to_uri(p.c_str(), nullptr, nullptr));
      if (uri) uris.emplace_back(uri.get());
    }
    // The file manager opens only at the user's own press, as the browser does. A reveal that
    // showed nothing gives the press back, for the page's own fallback to the folder.
    auto press = user_input().take_for_opener(inv.window_label(), UserInputGate::Clock::now());
    if (!press) return inv.reject("打不开文件夹：" + std::string(kOpenFileWithoutInput));
    if (show_items(*press, uris)) return inv.resolve(nullptr);
    std::filesystem::path folder = std::filesystem::path(paths->front()).parent_path();
    GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    Status opened = std::unexpected(std::string());
    if (uri) {
      opened = open_uri_on_desktop(std::move(*press), uri.get());
    } else {
      user_input().give_back(std::move(*press));
    }
    if (!opened) {
      log::warn(kTarget, "reveal_item_in_dir: 打开 {} 失败：{}", folder.string(), opened.error());
      return inv.reject(fmt::format("Failed to reveal {}: {}", paths->front(), opened.error()));
    }
    return inv.resolve(nullptr);
  }
  inv.reject(fmt::format("Command {} not found", inv.name()));
}

void clipboard(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  if (call.command == "read_text" || call.command == "read_image") {
    auto what = call.command == "read_text" ? UserInputGate::Read::Text : UserInputGate::Read::Image;
    if (!user_input().take_for_clipboard(inv.window_label(), what, UserInputGate::Clock::now()))
      return inv.reject(std::string(kClipboardWithoutPaste));
  }
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (call.command == "read_text") {
    GCharPtr text(gtk_clipboard_wait_for_text(board));
    if (!text)
      return inv.reject("The clipboard contents were not available in the requested format or the clipboard is empty.");
    std::string out(text.get());
    return inv.resolve(out);
  }
  if (call.command == "read_image") {
    GObjectPtr<GdkPixbuf> pixbuf(gtk_clipboard_wait_for_image(board));
    if (!pixbuf)
      return inv.reject("The clipboard contents were not available in the requested format or the clipboard is empty.");
    GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pixbuf.get())
                                   ? GDK_PIXBUF(g_object_ref(pixbuf.get()))
                                   : gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
    auto image = std::make_shared<ImageResource>();
    image->width = gdk_pixbuf_get_width(rgba.get());
    image->height = gdk_pixbuf_get_height(rgba.get());
    int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    image->rgba.reserve(static_cast<std::size_t>(image->width) * image->height * 4);
    for (int y = 0; y < image->height; ++y) {
      image->rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride),
                         static_cast<std::size_t>(image->width) * 4);
    }
    return inv.resolve(call.app.resources().add(image));
  }
  inv.reject(fmt::format("Command {} not found", inv.name()));
}

// GTK's own chooser, in this process rather than a portal's, so that the program hears the
// keys it is given (it takes none held from before it showed, nor any before the keyboard was
// still). Its buttons are GTK's, in GTK's own words. It belongs to the window that asked:
// shown over it, and given the keyboard as that window's dialog.
GtkWidget* new_chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action) {
  const char* accept = g_dgettext("gtk30", action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                                           : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                                             : "_Open");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, g_dgettext("gtk30", "_Cancel"),
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return dialog;
}

// Runs the dialog the user's input opened for `window`; what the user does inside it opens no
// other. As it closes the asking window's keys are read anew: an Enter let go in the dialog
// is no longer held there.
gint run_dialog(GtkWidget* dialog, GtkWindow* parent, std::string_view window) {
  gint response = run_program_dialog(dialog, parent);
  user_input().dialog_closed(window, keys_down(gtk_widget_get_display(dialog)));
  return response;
}

struct WidgetDestroy {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};
using DialogPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

void add_image_filter(GtkFileChooser* chooser) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "图片");
  for (const char* ext : {"jpg", "jpeg", "png", "webp", "gif", "bmp", "tif", "tiff"}) {
    std::string lower = fmt::format("*.{}", ext);
    gtk_file_filter_add_pattern(filter, lower.c_str());
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    gtk_file_filter_add_pattern(filter, upper.c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);
}

// What the page may say of a dialog: its purpose, a start among the known places and, for a
// save, a file name. Anything else it sends is ignored, so no title, folder or file of the
// page's own is shown.
struct DialogAsk {
  const DialogPurpose* purpose = nullptr;
  std::optional<std::string> start;
  std::optional<std::string> name;
};

std::expected<DialogAsk, std::string> dialog_ask(const Invocation& inv) {
  auto options_arg = inv.optional<core::Json>("options");
  if (!options_arg) return std::unexpected(options_arg.error());
  core::Json options = options_arg->value_or(core::Json::object());
  if (!options.is_object()) return std::unexpected(std::string("对话框要说明用途"));
  DialogAsk ask;
  auto purpose = options.find("purpose");
  if (purpose != options.end() && purpose->is_string()) ask.purpose = dialog_purpose(purpose->get<std::string>());
  if (ask.purpose == nullptr) return std::unexpected(std::string("对话框要说明用途"));
  if (auto start = options.find("start"); start != options.end() && start->is_string())
    ask.start = start->get<std::string>();
  if (auto name = options.find("suggestedName"); name != options.end() && name->is_string())
    ask.name = suggested_save_name(name->get<std::string>());
  return ask;
}

std::filesystem::path user_place(GUserDirectory which, const std::filesystem::path& home, const char* fallback) {
  const char* p = g_get_user_special_dir(which);
  if (p != nullptr && *p != '\0') return p;
  return home / fallback;
}

DialogPlaces dialog_places() {
  DialogPlaces places;
  places.home = core::home_dir().value_or(std::filesystem::path("/"));
  places.desktop = user_place(G_USER_DIRECTORY_DESKTOP, places.home, "Desktop");
  places.documents = user_place(G_USER_DIRECTORY_DOCUMENTS, places.home, "Documents");
  places.downloads = user_place(G_USER_DIRECTORY_DOWNLOAD, places.home, "Downloads");
  places.pictures = user_place(G_USER_DIRECTORY_PICTURES, places.home, "Pictures");
  return places;
}

// An open dialog starts in a folder with nothing selected: the user picks what it gives.
void open_dialog(const Invocation& inv, const DialogAsk& ask, const std::filesystem::path& start, GtkWindow* parent) {
  const bool directory = ask.purpose->kind == DialogPurpose::Kind::OpenFolder;
  std::string title(ask.purpose->title);
  DialogPtr dialog(
      new_chooser(parent, title, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (ask.purpose->images) add_image_filter(chooser);
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
  gint response = run_dialog(dialog.get(), parent, inv.window_label());
  if (response != GTK_RESPONSE_ACCEPT) return inv.resolve(nullptr);
  GCharPtr chosen(gtk_file_chooser_get_filename(chooser));
  dialog.reset();
  if (!chosen) return inv.resolve(nullptr);
  std::string name(chosen.get());
  if (auto refused = pick_refusal(name, directory)) return inv.reject(*refused);
  // A file the user picked here, the page may read and write for the rest of the run. A
  // folder is only named and remembered: the material root is accepted only from a folder
  // picked here, by its own command after its checks, so a pick of the home folder or a
  // private one opens nothing.
  if (directory) {
    note_picked_folder(name);
    note_dialog_choice(ask.purpose->name, std::filesystem::path(name).parent_path());
  } else {
    page_file_scope().allow_file(name);
    note_dialog_choice(ask.purpose->name, std::filesystem::path(name).parent_path());
  }
  inv.resolve(name);
}

// The page may create the one file the user names here; it never overwrites (write_file
// creates exclusively), so GTK's overwrite question is not asked.
void save_dialog(const Invocation& inv, const DialogAsk& ask, const std::filesystem::path& start, GtkWindow* parent) {
  std::string title(ask.purpose->title);
  DialogPtr dialog(new_chooser(parent, title, GTK_FILE_CHOOSER_ACTION_SAVE));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
  if (ask.name) gtk_file_chooser_set_current_name(chooser, ask.name->c_str());
  gint response = run_dialog(dialog.get(), parent, inv.window_label());
  if (response != GTK_RESPONSE_ACCEPT) return inv.resolve(nullptr);
  GCharPtr name(gtk_file_chooser_get_filename(chooser));
  dialog.reset();
  if (!name) return inv.resolve(nullptr);
  std::string chosen(name.get());
  if (auto admitted = admit_save_target(chosen); !admitted) return inv.reject(admitted.error());
  note_dialog_choice(ask.purpose->name, std::filesystem::path(chosen).parent_path());
  inv.resolve(chosen);
}

void dialog(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  if (call.command != "open" && call.command != "save")
    return inv.reject(fmt::format("Command {} not found", inv.name()));
  auto ask = dialog_ask(inv);
  if (!ask) return inv.reject(ask.error());
  const bool save = ask->purpose->kind == DialogPurpose::Kind::Save;
  if ((call.command == "save") != save)
    return inv.reject(fmt::format("这个用途的对话框不是{}对话框：{}", save ? "打开" : "保存", ask->purpose->name));
  auto start = dialog_start_for(*ask->purpose, ask->start, dialog_places());
  if (!start) return inv.reject(start.error());
  switch (user_input().take_for_dialog(inv.window_label(), UserInputGate::Clock::now())) {
    case UserInputGate::DialogAnswer::Opens: break;
    case UserInputGate::DialogAnswer::NoInput: return inv.reject(std::string(kDialogWithoutInput));
    case UserInputGate::DialogAnswer::AnotherOpen: return inv.reject(std::string(kDialogAlreadyOpen));
  }
  GtkWindow* parent = call.window ? call.window->gtk : nullptr;
  if (save) return save_dialog(inv, *ask, *start, parent);
  open_dialog(inv, *ask, *start, parent);
}

// The page's own file fields (`<input type=file>`) ask the engine for a chooser; the program
// answers with its own, by the rules of its open dialog: only for a window that may ask
// dialogs, on a press of the user's that no other dialog took, in a start of the program's
// (never the engine's list of recent files), and each file chosen through the open dialog's
// refusals. The page gets the files, or a cancel.
constexpr DialogPurpose kFileField{"file_field", "选择文件", DialogPurpose::Kind::OpenFile, "documents"};
constexpr DialogPurpose kPictureField{"picture_field", "选择图片", DialogPurpose::Kind::OpenFile, "pictures", true};

bool accepts_only_pictures(WebKitFileChooserRequest* request) {
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  if (types == nullptr || *types == nullptr) return false;
  for (; *types != nullptr; ++types)
    if (!g_str_has_prefix(*types, "image/")) return false;
  return true;
}

// The refusal of a chosen file, said to the user as the page would have been told it.
void tell_refusal(GtkWindow* parent, const std::string& product, const std::string& text) {
  GtkWidget* box =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), product.c_str());
  DialogPtr held(box);
  run_program_dialog(box, parent);
}

}  // namespace

void answer_file_field(ShellWindow& w, WebKitFileChooserRequest* request) {
  GObjectPtr<WebKitFileChooserRequest> held(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)));
  // The window may be closed by another window's page while the chooser is up: nothing of it
  // is read after the run but through its label.
  ShellCore* core = w.core;
  const std::string label = w.label;
  if (!w.shows_app_scheme() || !core->may_ask_dialogs(label)) {
    log::warn(kTarget, "shell: window {} asked a file chooser it may not open: cancelled", label);
    return webkit_file_chooser_request_cancel(request);
  }
  switch (user_input().take_for_file_field(label, UserInputGate::Clock::now())) {
    case UserInputGate::DialogAnswer::Opens: break;
    case UserInputGate::DialogAnswer::NoInput:
      log::warn(kTarget, "shell: window {} asked a file chooser with no press of the user's behind it: cancelled",
                label);
      return webkit_file_chooser_request_cancel(request);
    case UserInputGate::DialogAnswer::AnotherOpen:
      log::warn(kTarget, "shell: window {} asked a file chooser while a dialog is open: cancelled", label);
      return webkit_file_chooser_request_cancel(request);
  }
  const DialogPurpose& purpose = accepts_only_pictures(request) ? kPictureField : kFileField;
  // With no start asked for, the start is always one of these places.
  const DialogPlaces places = dialog_places();
  const std::filesystem::path start = dialog_start_for(purpose, std::nullopt, places).value_or(places.home);
  DialogPtr dialog(new_chooser(w.gtk, std::string(purpose.title), GTK_FILE_CHOOSER_ACTION_OPEN));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  // The field's accepted types, as the engine reads them; the chooser takes its own reference.
  if (GtkFileFilter* accepted = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_filter_set_name(accepted, purpose.images ? "图片" : "可选的文件");
    gtk_file_chooser_add_filter(chooser, accepted);
  }
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
  const gint response = run_dialog(dialog.get(), w.gtk, label);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
      chosen.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  dialog.reset();
  if (chosen.empty()) return webkit_file_chooser_request_cancel(request);
  for (const std::string& name : chosen) {
    if (auto refused = pick_refusal(name, false)) {
      log::warn(kTarget, "shell: window {} was not given a chosen file: {}", label, *refused);
      webkit_file_chooser_request_cancel(request);
      ShellWindow* still = core->find(label);
      tell_refusal(still != nullptr ? still->gtk : nullptr, core->context().product_name, *refused);
      if (still != nullptr) user_input().note_focus_in(label, keys_down(gdk_display_get_default()));
      return;
    }
  }
  note_dialog_choice(purpose.name, std::filesystem::path(chosen.front()).parent_path());
  std::vector<const gchar*> files;
  for (const std::string& name : chosen) files.push_back(name.c_str());
  files.push_back(nullptr);
  webkit_file_chooser_request_select_files(request, files.data());
}

Facility opener_facility() {
  Facility f;
  f.handle = opener;
  return f;
}

Facility clipboard_facility() {
  Facility f;
  f.handle = clipboard;
  return f;
}

Facility dialog_facility() {
  Facility f;
  f.handle = dialog;
  f.native_script_dialogs = true;
  return f;
}

}  // namespace ostrel::shell
