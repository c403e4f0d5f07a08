// The GTK 3 + WebKitGTK 4.1 side of the shell. Everything here runs on the GTK main
// thread unless it says otherwise; AppHandle carries requests from other threads.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/program_folders.h"
#include "shell/canvas_docs.h"
#include "shell/compositing.h"
#include "shell/desktop_look.h"
#include "shell/facilities.h"
#include "shell/file_field.h"
#include "shell/file_scope.h"
#include "shell/glib_ptr.h"
#include "shell/held_keys.h"
#include "shell/listeners.h"
#include "shell/memory_pressure.h"
#include "shell/navigation.h"
#include "shell/program_dialogs.h"
#include "shell/resources.h"
#include "shell/scheme_answer.h"
#include "shell/shell.h"
#include "shell/shell_contract.h"
#include "shell/shell_core.h"
#include "shell/user_input.h"

namespace ostrel::shell {

namespace {

constexpr const char* kTarget = "ostrelai_lib::shell";

std::string app_origin() { return fmt::format("{}://{}", contract::kAppScheme, contract::kAppHost); }

// Where the page comes from: the app scheme, or in a development build the page server
// the context names. Set once, before the first window.
std::string g_page_origin;
std::string page_origin() { return g_page_origin.empty() ? app_origin() : g_page_origin; }

// The way back for one page call: answered once on the main thread; dropped without an
// answer it rejects, so the page's promise never hangs.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> done{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    if (!done.exchange(true))
      send_on_main(reply, js, R"({"err":"the command ended without an answer"})");
    else
      release(reply, js);
  }
  void answer(const Reply& r) {
    if (done.exchange(true)) return;
    std::string body = r.ordered_text ? *r.ordered_text : core::to_compact(r.value);
    send_on_main(reply, js, fmt::format(R"({{"{}":{}}})", r.ok ? "ok" : "err", body));
    reply = nullptr;
    js = nullptr;
  }
  // The references are given back on the main thread, where WebKit's objects live; they
  // travel there in a std::function, which must stay copyable, so no holder carries them.
  static void release(WebKitScriptMessageReply* r, JSCContext* c) {
    if (!r) return;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  static void send_on_main(WebKitScriptMessageReply* r, JSCContext* c, std::string text) {
    auto send = [r, c, text = std::move(text)] {
      auto value = adopt(jsc_value_new_string(c, text.c_str()));
      webkit_script_message_reply_return_value(r, value.get());
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    // A synchronous command answers on the main thread: no need for a loop turn.
    if (g_main_context_is_owner(g_main_context_default())) return send();
    post_to_main(std::move(send));
  }
};

}  // namespace

bool ShellWindow::shows_app_scheme() const {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_shell_page_uri(uri, page_origin());
}

// ShellCore

ShellCore::ShellCore(Builder config, Context context)
    : config_(std::move(config)),
      context_(std::move(context)),
      key_(core::hex_encode(core::random_bytes(24))),
      main_thread_(std::this_thread::get_id()) {
  for (auto& [name, facility] : config_.facilities_) facilities_[name] = facility;
  if (!context_.development_url.empty()) {
    std::string origin = context_.development_url;
    while (origin.ends_with('/')) origin.pop_back();
    g_page_origin = origin;
    log::warn(kTarget, "shell: development build: the page comes from {}", origin);
  }
}

ShellCore::~ShellCore() = default;

bool ShellCore::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void ShellCore::post(std::function<void()> work) {
  if (loop_ended_.load()) return;
  post_to_main(std::move(work));
}

ShellWindow* ShellCore::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ShellCore::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

std::string ShellCore::page_script_for(std::string_view label, std::span<const std::string> early_calls) const {
  return page_script({.key = key_,
                      .label = label,
                      .companion_base = context_.companion_base,
                      .preview_base = context_.preview_base,
                      .early_calls = early_calls});
}

// page calls

static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto refuse = [&](std::string text) { pending->answer(Reply::failure(std::move(text))); };

  // With its length: a C string would end the message at a NUL the page put in it. A value
  // of another kind is not turned into text (that would run the page's own toString).
  const bool is_string = jsc_value_is_string(value);
  GBytes* raw = is_string ? jsc_value_to_string_as_bytes(value) : nullptr;
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> hold(raw, g_bytes_unref);
  gsize size = 0;
  const char* text = raw ? static_cast<const char*>(g_bytes_get_data(raw, &size)) : nullptr;
  const std::string_view message_text = text ? std::string_view(text, size) : std::string_view();
  auto message = read_page_message(is_string, message_text, window->core->key(), window->shows_app_scheme());
  hold.reset();
  if (!message) {
    if (message.error().foreign) {
      log::warn(kTarget, "page script: refused a message without the launch key or from another origin (window {})",
                window->label);
    }
    return refuse(std::move(message.error().text)), TRUE;
  }
  Invocation invocation(
      std::move(message->command), std::move(message->args), window->label, [pending](Reply r) { pending->answer(r); },
      message->bytes);
  window->core->dispatch(invocation);
  return TRUE;
}

void ShellCore::dispatch(Invocation& invocation) {
  if (auto facility = split_facility_command(invocation.name())) {
    auto grant = context_.access.check(invocation.name(), invocation.window_label(), true);
    if (!grant) return invocation.reject(grant.error());
    FacilityCall call{invocation, facility->command, *grant, AppHandle(shared_from_this()),
                      find(invocation.window_label())};
    if (auto it = facilities_.find(facility->facility); it != facilities_.end() && it->second.handle) {
      return it->second.handle(call);
    }
    if (handle_core_facility(*this, facility->facility, call)) return;
    return invocation.reject(fmt::format("Command {} not found", invocation.name()));
  }
  invocation.set_app(std::make_shared<const AppHandle>(shared_from_this()));
  if (config_.invoke_ && config_.invoke_(invocation)) return;
  invocation.reject(fmt::format("Command {} not found", invocation.name()));
}

// events

void ShellCore::deliver(std::string event, core::OrderedJson payload, std::optional<std::string> to) {
  if (!valid_event_name(event)) return;
  post([self = shared_from_this(), event = std::move(event), payload = std::move(payload), to = std::move(to)] {
    auto deliveries = self->listeners_.deliveries(event, to ? std::optional<std::string_view>(*to) : std::nullopt);
    for (const auto& d : deliveries) {
      ShellWindow* w = self->find(d.window);
      // A view that navigated away from our pages gets nothing: it has no page script, and
      // a page of another origin must not receive what the program sends.
      if (!w || !w->shows_app_scheme()) continue;
      std::string script = delivery_script(d.handler, delivery_data(event, d.event_id, payload));
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

// asset schemes

static void finish_with_answer(WebKitURISchemeRequest* request, const SchemeAnswer& answer,
                               const std::optional<std::string>& allow_origin) {
  if (!answer.ok()) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto response = adopt(webkit_uri_scheme_response_new(answer.stream(), answer.length()));
  webkit_uri_scheme_response_set_status(response.get(), answer.status(), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.mime().c_str());
  // Setting the headers replaces the response's own, so the type goes in here too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.mime().c_str());
  if (!answer.csp().empty()) soup_message_headers_append(headers, "Content-Security-Policy", answer.csp().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (allow_origin) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin->c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  if (!answer.content_range().empty()) {
    soup_message_headers_append(headers, "Content-Range", answer.content_range().c_str());
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The answer is worked out on a worker; the request is finished back on the main loop.
static void answer_request(WebKitURISchemeRequest* request, std::function<SchemeAnswer()> work,
                           std::optional<std::string> allow_origin) {
  // Held by hand across the worker: the callback is a std::function, which must stay
  // copyable, so it cannot own a holder.
  g_object_ref(request);
  answer_off_main(std::move(work), [request, allow_origin = std::move(allow_origin)](SchemeAnswer answer) {
    finish_with_answer(request, answer, allow_origin);
    g_object_unref(request);
  });
}

// A canvas document is read from memory and goes only to the window that published it.
static void answer_canvas_doc(ShellCore* core, WebKitURISchemeRequest* request, std::string_view path) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string window;
  for (const auto& label : core->labels()) {
    if (ShellWindow* w = core->find(label); w && w->view == view) window = label;
  }
  CanvasDocAnswer answer = canvas_doc_answer(canvas_documents(), window, path);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && is_canvas_doc_path(path)) return answer_canvas_doc(core, request, path);
  answer_request(
      request,
      [assets = core->context().assets, csp = core->context().content_security_policy,
       path = std::string(path ? path : "/")] { return app_scheme_answer(assets, path, csp); },
      std::nullopt);
}

static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A media element seeks with a Range header.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  // Only the application's own page may read files from disk across origins (fetch, or a
  // picture drawn onto a canvas it exports); any other origin gets no permission header.
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // "?w=<pixels>" asks for the picture at the size a grid shows it.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* query = uri ? std::strchr(uri, '?') : nullptr;
  std::optional<int> edge = query ? thumbnail_edge(query + 1) : std::nullopt;
  answer_request(
      request,
      [path = std::string(raw_path ? raw_path : ""), range = std::string(range ? range : ""), edge] {
        if (edge && range.empty()) return asset_thumbnail_answer(path, *edge);
        return asset_scheme_answer(path, range);
      },
      asset_allow_origin(origin ? origin : ""));
}

// window signals

static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->core->window_event({w->label, WindowEventKind::CloseRequested});
  return FALSE;
}

static void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->core->window_destroyed(w->label);
}

static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  bool focused = (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
  if (focused != w->focused) {
    w->focused = focused;
    w->core->window_event({w->label, focused ? WindowEventKind::Focused : WindowEventKind::Unfocused});
  }
  return FALSE;
}

static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  std::string origin = page_origin();
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The navigation was ours when it started; a top-frame answer from elsewhere (a
    // redirect the request policy did not see) is not shown.
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    const char* raw = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
    std::string_view uri = raw ? raw : "";
    if (is_app_origin_uri(uri, origin)) return FALSE;
    log::warn(kTarget, "shell: window {} refused a page answered from {}", w->label, uri_for_log(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (is_input_mark_uri(uri, origin)) {
    // The page script's word that the user is acting; only the engine's mark makes it count.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && webkit_navigation_action_is_user_gesture(action) &&
        w->shows_app_scheme())
      user_input().note_input(w->label, UserInputGate::Clock::now());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  NavigationRequest request{
      .uri = uri,
      .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
      .link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
      .user_gesture = webkit_navigation_action_is_user_gesture(action) == TRUE,
  };
  switch (decide_navigation(request, origin)) {
    case NavigationVerdict::Load: return FALSE;
    case NavigationVerdict::OpenExternally:
      webkit_policy_decision_ignore(decision);
      // The press behind it is spent here: a listening script's links ride on no click.
      if (auto press = user_input().take_for_link(w->label, UserInputGate::Clock::now())) {
        log::info(kTarget, "shell: window {} hands a followed link to the desktop ({})", w->label, uri_for_log(uri));
        w->core->open_external(std::move(*press), uri);
        return TRUE;
      }
      log::warn(kTarget, "shell: window {} refused a link with no click of the user's behind it ({})", w->label,
                uri_for_log(uri));
      return TRUE;
    case NavigationVerdict::Refuse: break;
  }
  webkit_policy_decision_ignore(decision);
  log::warn(kTarget, "shell: window {} refused a navigation to {}{}", w->label, uri_for_log(uri),
            webkit_navigation_action_is_redirect(action) ? " (redirect)" : "");
  return TRUE;
}

// The user's own presses on the view, seen before WebKit handles them: no page script makes
// one. The gate counts only those that activate a control, and the paste keystroke as the
// user's paste; it knows a held key's auto-repeat by its hardware code not yet let go.
static gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // Every key counts for a dialog's wait, a letter typed as much as an Enter.
  note_window_press(reinterpret_cast<GdkEvent*>(event));
  if (!w->shows_app_scheme()) return FALSE;
  const auto mods = static_cast<GdkModifierType>(event->state);
  user_input().note_key_press(w->label,
                              {.keycode = event->hardware_keycode,
                               .keyval = event->keyval,
                               .control = (mods & GDK_CONTROL_MASK) != 0,
                               .shift = (mods & GDK_SHIFT_MASK) != 0,
                               .alt = (mods & GDK_MOD1_MASK) != 0},
                              UserInputGate::Clock::now());
  return FALSE;
}

static gboolean on_view_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  user_input().note_key_release(w->label, event->hardware_keycode, UserInputGate::Clock::now());
  return FALSE;
}

static gboolean on_view_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  user_input().note_focus_lost(w->label);
  return FALSE;
}

// A key let go while the view had no keyboard (in a dialog, another window) sends the view no
// release, and one pressed elsewhere and still down repeats here: the keyboard says which are
// down as the view gets it back.
static gboolean on_view_focus_in(GtkWidget* widget, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  user_input().note_focus_in(w->label, keys_down(gtk_widget_get_display(widget)));
  return FALSE;
}

static gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  note_window_press(reinterpret_cast<GdkEvent*>(event));
  if (event->type == GDK_BUTTON_PRESS && w->shows_app_scheme())
    user_input().note_native_input(w->label, UserInputGate::Clock::now(), event->button);
  return FALSE;
}

static gboolean on_view_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  user_input().note_button_release(w->label, event->button, UserInputGate::Clock::now());
  return FALSE;
}

// 粘贴 in the menu the window shows: the user's paste, then the engine's own, which hands the
// page its paste event (a picture the engine gives no file for, the page then reads).
static void on_menu_paste(GSimpleAction*, GVariant*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  user_input().note_paste(w->label, UserInputGate::Clock::now());
  webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_PASTE);
}

// The engine's context menu shows only where the page lets it (its fields for text): 粘贴,
// and 复制 over a selection. Nowhere else does the page get one.
static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->shows_app_scheme() || !webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  webkit_context_menu_remove_all(menu);
  // The menu's item keeps the action for as long as the menu lives.
  GObjectPtr<GSimpleAction> paste(g_simple_action_new("paste", nullptr));
  g_signal_connect(paste.get(), "activate", G_CALLBACK(on_menu_paste), w);
  webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(paste.get()), "粘贴", nullptr));
  if (webkit_hit_test_result_context_is_selection(hit))
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_stock_action_with_label(WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"));
  return FALSE;
}

// The navigation policy keeps the top frame on our pages; should anything else still
// commit there, our page comes back.
static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* raw = webkit_web_view_get_uri(view);
  std::string_view uri = raw ? raw : "";
  if (uri.empty() || uri == "about:blank" || w->shows_app_scheme()) return;
  log::warn(kTarget, "shell: window {} left the application's pages ({}); loading the page again", w->label, uri);
  std::string home = page_origin() + "/index.html";
  webkit_web_view_load_uri(view, home.c_str());
}

static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  PermissionKind kind = PermissionKind::Other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && !video)
      kind = PermissionKind::Microphone;
    else if (video)
      kind = PermissionKind::Camera;
  }
  // Grants are for our own pages only.
  if (!w->shows_app_scheme()) return FALSE;
  auto answer = w->core->permission(kind);
  if (!answer) return FALSE;
  if (*answer)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// The page draws its own hints from the elements' titles. WebKit's answers the query
// from its class handler, which runs after ours: stopping the emission there leaves GTK
// with no hint to show.
static gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->core->native_script_dialogs()) return FALSE;
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_PROMPT)
    return FALSE;
  // One dialog at a time: a box over a file dialog would take the keyboard the user gave that
  // one. A confirm asked now is answered no, a prompt with nothing.
  if (program_dialog_up()) {
    log::warn(kTarget, "shell: window {} asked a message box while a dialog is open: answered at once", w->label);
    return TRUE;
  }
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(w->gtk, GTK_DIALOG_MODAL, alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), w->core->context().product_name.c_str());
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  // Another window's page may close this one while the box is up.
  const std::string label = w->label;
  int response = run_program_dialog(box, w->gtk);
  // The keyboard comes back as at a focus-in: an Enter let go in the box is no longer held.
  user_input().note_focus_in(label, keys_down(gtk_widget_get_display(box)));
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  if (entry != nullptr && response == GTK_RESPONSE_OK)
    webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(box);
  return TRUE;
}

// The page's file fields get the program's chooser, never the engine's own.
static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  answer_file_field(*static_cast<ShellWindow*>(data), request);
  return TRUE;
}

// The page makes its window full screen only while none of the program's dialogs is up: it
// would cover the dialog.
static gboolean on_enter_fullscreen(WebKitWebView*, gpointer data) {
  if (!program_dialog_up()) return FALSE;
  log::warn(kTarget, "shell: window {} asked for full screen while a dialog is open: refused",
            static_cast<ShellWindow*>(data)->label);
  return TRUE;
}

static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                                  guint, guint time, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->awaiting_drop) return;
  w->awaiting_drop = false;
  gchar** uris = gtk_selection_data_get_uris(selection);
  std::vector<std::string> dropped;
  for (gchar** u = uris; u && *u; ++u) {
    GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
    if (path) dropped.emplace_back(path.get());
  }
  g_strfreev(uris);
  core::Json sizes = core::Json::array();
  for (const auto& size : admit_dropped(dropped)) sizes.push_back(core::or_null<core::Json>(size));
  w->drop_inside = false;
  w->core->app().emit_to(w->label, contract::kEventDragDrop,
                         core::Json{{"paths", dropped}, {"sizes", sizes}, {"position", {{"x", x}, {"y", y}}}});
  gtk_drag_finish(context, TRUE, FALSE, time);
}

static bool is_file_drag(GtkWidget* view, GdkDragContext* context) {
  std::vector<std::string> targets;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    GCharPtr name(gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)));
    if (name) targets.emplace_back(name.get());
  }
  GtkWidget* source = gtk_drag_get_source_widget(context);
  return claims_file_drag(source && (source == view || gtk_widget_is_ancestor(source, view)), targets);
}

static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // Returning FALSE hands the drag to WebKit's own handler (the page's HTML drag and drop).
  if (!is_file_drag(widget, context)) return FALSE;
  core::Json position = {{"x", x}, {"y", y}};
  if (!w->drop_inside) {
    w->drop_inside = true;
    w->core->app().emit_to(w->label, contract::kEventDragEnter,
                           {{"paths", core::Json::array()}, {"position", position}});
  } else {
    w->core->app().emit_to(w->label, contract::kEventDragOver, {{"position", position}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  (void)widget;
  return TRUE;
}

static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->drop_inside) return;
  w->drop_inside = false;
  w->core->app().emit_to(w->label, contract::kEventDragLeave, core::Json::object());
}

static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // GTK sends drag-leave just before drag-drop, so the drop cannot wait for drop_inside.
  if (!is_file_drag(widget, context)) return FALSE;
  w->awaiting_drop = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// windows

// The desktop's look as GTK hands it to the engine now: the default screen's settings and
// the GTK_THEME variable.
static DesktopLook current_desktop_look() {
  DesktopLook look;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    look.prefer_dark = prefer_dark != FALSE;
    if (name != nullptr) look.theme_name = name;
    g_free(name);
  }
  if (const char* theme = g_getenv("GTK_THEME")) look.gtk_theme = theme;
  return look;
}

Status ShellCore::create_window(const WindowOptions& options, bool controlled_by_automation) {
  if (options.label.empty() || !std::all_of(options.label.begin(), options.label.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
      })) {
    return std::unexpected(fmt::format("invalid window label {:?}", options.label));
  }
  if (find(options.label)) return std::unexpected(fmt::format("a window labelled {} already exists", options.label));

  auto window = std::make_unique<ShellWindow>();
  ShellWindow* w = window.get();
  w->core = this;
  w->label = options.label;

  w->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, contract::kMessageHandler,
                                                                         nullptr);
  std::string signal = fmt::format("script-message-with-reply-received::{}", contract::kMessageHandler);
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), w);
  std::string script = page_script_for(w->label, options.early_calls);
  for (const auto& [name, facility] : facilities_) {
    if (!facility.page_script.empty()) script += "\n" + facility.page_script;
  }
  std::string pattern = page_origin() + "/*";
  std::string canvas_docs = app_origin() + std::string(kCanvasDocPrefix) + "*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  // Never into a canvas document, should one ever become the top frame.
  const gchar* block[] = {canvas_docs.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);

  // Later windows share the main window's web process (a related view) instead of
  // starting one of their own; each keeps its own content manager, so the commands a
  // window may send are still told apart by the window they came from.
  // A related view takes its context and automation from the main one.
  ShellWindow* main_window = options.label == "main" ? nullptr : find("main");
  if (main_window) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_window->view,
                                           "user-content-manager", w->content, "settings", settings_, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           w->content, "settings", settings_, "is-controlled-by-automation",
                                           controlled_by_automation ? TRUE : FALSE, nullptr));
  }
  // The view holds the content manager now; the window keeps the pointer as a borrowed one.
  g_object_unref(w->content);

  // The load starts before the window around the view is built: its web process takes
  // half a second to come up, and nothing of the load is handled before the main loop
  // runs again, by when the window is complete.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  g_signal_connect(w->view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), w);
  g_signal_connect(w->view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), w);
  g_signal_connect(w->view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
  g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_view_key_press), w);
  g_signal_connect(w->view, "key-release-event", G_CALLBACK(on_view_key_release), w);
  g_signal_connect(w->view, "focus-out-event", G_CALLBACK(on_view_focus_out), w);
  g_signal_connect(w->view, "focus-in-event", G_CALLBACK(on_view_focus_in), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_view_button_press), w);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_view_button_release), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  if (options.file_drop) {
    // Ours run before WebKit's own, so a dropped file never navigates the view.
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
  }

  std::string url = options.url;
  if (!url.starts_with(page_origin())) url = page_origin() + (url.starts_with("/") ? "" : "/") + url;
  webkit_web_view_load_uri(w->view, url.c_str());

  w->gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->gtk, options.title.c_str());
  gtk_window_set_default_size(w->gtk, options.width, options.height);
  gtk_window_set_resizable(w->gtk, options.resizable);
  if (options.min_width || options.min_height) {
    GdkGeometry hints{};
    hints.min_width = options.min_width.value_or(1);
    hints.min_height = options.min_height.value_or(1);
    gtk_window_set_geometry_hints(w->gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!options.decorations) {
    // GTK drops the resize borders of an undecorated window; an empty client-side
    // title bar keeps the frame (borders, shadow) while the page draws the title.
    GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(empty, -1, 0);
    // The theme still gives a title bar its height, padding and background: a grey
    // band above the page's own title. Take all of that away from this one widget.
    auto flat = adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(
        flat.get(), "* { min-height: 0; padding: 0; margin: 0; border: none; background: none; box-shadow: none; }", -1,
        nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(empty);
    gtk_style_context_add_class(style, "ostrel-empty-titlebar");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(flat.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Without a compositor GTK draws the resize border as a light frame; keep the border
    // (it is where a resize starts) but in the page's own dark colour.
    auto frame = adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(
        frame.get(), "window.solid-csd decoration { border-color: #111214; box-shadow: inset 0 0 0 4px #1e1f22; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->gtk)), GTK_STYLE_PROVIDER(frame.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_window_set_titlebar(w->gtk, empty);
  }
  if (options.center) gtk_window_set_position(w->gtk, GTK_WIN_POS_CENTER);
  if (!context_.window_icon_rgba.empty() && context_.window_icon_size > 0) {
    int size = context_.window_icon_size;
    auto icon = adopt(gdk_pixbuf_new_from_data(context_.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size,
                                               size, size * 4, nullptr, nullptr));
    gtk_window_set_icon(w->gtk, icon.get());
  }
  std::optional<std::string> background = options.background_color;
  if (!background && options.desktop_background)
    background = desktop_prefers_dark(current_desktop_look()) ? options.desktop_background->dark
                                                              : options.desktop_background->light;
  if (background) {
    // The view and its window take the page's colour before the first paint, so a new
    // window never flashes white.
    GdkRGBA rgba;
    if (gdk_rgba_parse(&rgba, background->c_str())) {
      webkit_web_view_set_background_color(w->view, &rgba);
      auto bg = adopt(gtk_css_provider_new());
      std::string css = fmt::format("window {{ background-color: {}; }}", *background);
      gtk_css_provider_load_from_data(bg.get(), css.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->gtk)), GTK_STYLE_PROVIDER(bg.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
  }
  gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));

  g_signal_connect(w->gtk, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->gtk, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->gtk, "window-state-event", G_CALLBACK(on_window_state), w);

  windows_[w->label] = std::move(window);
  if (options.maximized) gtk_window_maximize(w->gtk);
  if (options.visible) {
    gtk_widget_show_all(GTK_WIDGET(w->gtk));
    if (options.focus) gtk_window_present(w->gtk);
  } else {
    gtk_widget_realize(GTK_WIDGET(w->gtk));
  }
  return {};
}

void ShellCore::window_event(const WindowEvent& event) {
  if (config_.window_event_) config_.window_event_(app(), event);
}

void ShellCore::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto owned = std::move(it->second);
  windows_.erase(it);
  listeners_.forget_window(label);
  canvas_documents().forget(label);
  window_event({label, WindowEventKind::Destroyed});
  deliver(contract::kEventWindowDestroyed, {{"label", label}}, std::nullopt);
  if (windows_.empty() && !exit_requested_.load() && !automation_waiting_) request_exit(0);
}

Status ShellCore::window_op(std::string_view label, const std::function<Status(ShellWindow&)>& op) {
  auto result = on_main([this, l = std::string(label), op]() -> Status {
    ShellWindow* w = find(l);
    if (!w) return std::unexpected(fmt::format("window not found: {}", l));
    return op(*w);
  });
  if (!result) return std::unexpected(std::string("the main loop did not answer"));
  return *result;
}

std::optional<bool> ShellCore::window_query(std::string_view label, const std::function<bool(ShellWindow&)>& query) {
  auto result = on_main([this, l = std::string(label), query]() -> std::optional<bool> {
    ShellWindow* w = find(l);
    if (!w) return std::nullopt;
    return query(*w);
  });
  if (!result) return std::nullopt;
  return *result;
}

void ShellCore::start_dragging(ShellWindow& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w.gtk, 1, x, y, GDK_CURRENT_TIME);
}

void ShellCore::open_external(SpentPress press, const std::string& uri) {
  if (auto opened = open_uri_on_desktop(std::move(press), uri); !opened)
    log::warn(kTarget, "opener: 打开 {} 失败：{}", uri, opened.error());
}

std::optional<bool> ShellCore::permission(PermissionKind kind) const {
  if (!config_.permission_) return std::nullopt;
  return config_.permission_(kind);
}

bool ShellCore::may_ask_dialogs(std::string_view label) const {
  return context_.access.check("plugin:dialog|open", label, true).has_value();
}

bool ShellCore::native_script_dialogs() const {
  for (const auto& [_, f] : facilities_) {
    if (f.native_script_dialogs) return true;
  }
  return false;
}

// exit

// WebKit's network process commits page storage (localStorage) about half a second
// after a write; ending sooner loses what the page wrote last.
constexpr auto kStorageSettle = std::chrono::milliseconds(1000);

void ShellCore::close_all_windows() {
  exit_requested_.store(true);
  std::vector<GtkWidget*> widgets;
  for (auto& [_, w] : windows_) widgets.push_back(GTK_WIDGET(w->gtk));
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
}

void ShellCore::settle_storage() {
  if (settled_.exchange(true)) return;
  std::this_thread::sleep_for(kStorageSettle);
}

void ShellCore::request_exit(int code) {
  if (loop_ended_.load()) {
    std::fflush(nullptr);
    std::quick_exit(code);
  }
  exit_requested_.store(true);
  post([self = shared_from_this(), code] {
    RunEvent event{RunEvent::Kind::ExitRequested, code};
    if (self->config_.run_event_) self->config_.run_event_(self->app(), event);
    if (event.prevented) return;
    self->exit_code_ = code;
    gtk_main_quit();
  });
}

AppHandle ShellCore::app() { return AppHandle(shared_from_this()); }

// automation

static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  return core->automation_view();
}

static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->context().product_name.c_str());
  webkit_application_info_set_version(info, 2, 0, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}

WebKitWebView* ShellCore::automation_view() {
  // The first browsing context the driver asks for is the main window.
  automation_waiting_ = false;
  std::string label = "main";
  if (!context_.windows.empty()) label = context_.windows.front().label;
  if (find(label)) label = fmt::format("automation-{}", windows_.size());
  WindowOptions options = context_.windows.empty() ? WindowOptions{} : context_.windows.front();
  options.label = label;
  if (!create_window(options, true)) return nullptr;
  ShellWindow* w = find(label);
  return w ? w->view : nullptr;
}

// building and running

static WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager) {
  WebKitMemoryPressureSettings* pressure = new_memory_pressure_settings(kWebMemoryPressure);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

void ShellCore::build() {
  std::filesystem::path data = core::data_root() / "webview";
  auto manager = adopt(webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(),
                                                       "base-cache-directory", (data / "cache").c_str(), nullptr));
  web_context_ = new_web_context(manager.get());
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(web_context_, contract::kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, contract::kAssetScheme, on_asset_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {contract::kAppScheme, contract::kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  settings_ = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings_, TRUE);
  webkit_settings_set_enable_mediasource(settings_, TRUE);
  webkit_settings_set_enable_webaudio(settings_, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings_, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (choose_compositing("/dev/dri", software ? software : "") == Compositing::Cpu) {
    webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::info(kTarget, "shell: no GPU render node: the page is drawn without GL compositing");
  }
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings_, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
#endif

  // The pages learn when a dialog comes up and goes: a page's own request for full screen
  // then fails at once, as the window refuses it (`on_enter_fullscreen`).
  watch_program_dialogs([this](bool up) {
    std::string script = fmt::format("window.{0} && window.{0}.__dialogs && window.{0}.__dialogs({1});",
                                     contract::kGlobal, up ? "true" : "false");
    for (auto& [label, w] : windows_) {
      if (!w->shows_app_scheme()) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });

  if (config_.automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void ShellCore::run() {
  AppHandle handle = app();
  if (config_.setup_) config_.setup_(handle);
  if (config_.automation_) {
    automation_waiting_ = true;
  } else {
    for (const auto& options : context_.windows) {
      if (auto made = create_window(options, false); !made) {
        log::error(kTarget, "shell: 创建窗口 {} 失败：{}", options.label, made.error());
      }
    }
  }
  gtk_main();
  loop_ended_.store(true);
  RunEvent exit_event{RunEvent::Kind::Exit, exit_code_};
  if (config_.run_event_) config_.run_event_(handle, exit_event);
  close_all_windows();
  settle_storage();
  std::fflush(nullptr);
  std::quick_exit(exit_code_);
}

// AppHandle

const Context& AppHandle::context() const { return core_->context(); }

std::vector<std::string> AppHandle::window_labels() const {
  auto labels = core_->on_main([c = core_] { return c->labels(); });
  return labels.value_or(std::vector<std::string>{});
}

bool AppHandle::has_window(std::string_view label) const {
  return core_->window_query(label, [](ShellWindow&) { return true; }).value_or(false);
}

std::optional<bool> AppHandle::is_minimized(std::string_view label) const {
  return core_->window_query(label, [](ShellWindow& w) { return w.minimized; });
}

std::optional<bool> AppHandle::is_maximized(std::string_view label) const {
  return core_->window_query(label, [](ShellWindow& w) { return gtk_window_is_maximized(w.gtk) == TRUE; });
}

Status AppHandle::show(std::string_view label) const {
  return core_->window_op(label, [](ShellWindow& w) -> Status {
    gtk_widget_show_all(GTK_WIDGET(w.gtk));
    present_program_dialog();
    return {};
  });
}

Status AppHandle::hide(std::string_view label) const {
  return core_->window_op(label, [](ShellWindow& w) -> Status {
    gtk_widget_hide(GTK_WIDGET(w.gtk));
    return {};
  });
}

Status AppHandle::focus(std::string_view label) const {
  return core_->window_op(label, [](ShellWindow& w) -> Status {
    gtk_window_present_with_time(w.gtk, GDK_CURRENT_TIME);
    // A dialog up stays above the window brought forward, with the keyboard.
    present_program_dialog();
    return {};
  });
}

Status AppHandle::minimize(std::string_view label) const {
  return core_->window_op(label, [](ShellWindow& w) -> Status {
    gtk_window_iconify(w.gtk);
    return {};
  });
}

Status AppHandle::unminimize(std::string_view label) const {
  return core_->window_op(label, [](ShellWindow& w) -> Status {
    gtk_window_deiconify(w.gtk);
    return {};
  });
}

Status AppHandle::toggle_maximize(std::string_view label) const {
  return core_->window_op(label, [](ShellWindow& w) -> Status {
    if (gtk_window_is_maximized(w.gtk))
      gtk_window_unmaximize(w.gtk);
    else
      gtk_window_maximize(w.gtk);
    return {};
  });
}

Status AppHandle::set_title(std::string_view label, std::string title) const {
  return core_->window_op(label, [title](ShellWindow& w) -> Status {
    gtk_window_set_title(w.gtk, title.c_str());
    return {};
  });
}

Status AppHandle::close(std::string_view label) const {
  return core_->window_op(label, [](ShellWindow& w) -> Status {
    gtk_window_close(w.gtk);
    return {};
  });
}

Status AppHandle::create_window(WindowOptions options) const {
  auto result = core_->on_main([c = core_, o = std::move(options)] { return c->create_window(o, c->automated()); });
  if (!result) return std::unexpected(std::string("the main loop did not answer"));
  return *result;
}

void AppHandle::emit(std::string event, core::OrderedJson payload) const {
  core_->deliver(std::move(event), std::move(payload), std::nullopt);
}

void AppHandle::emit_to(std::string label, std::string event, core::OrderedJson payload) const {
  core_->deliver(std::move(event), std::move(payload), std::move(label));
}

bool AppHandle::listens(std::string_view event) const {
  return !core_->listeners().deliveries(event, std::nullopt).empty();
}

void AppHandle::exit(int code) const { core_->request_exit(code); }

void AppHandle::close_all_and_settle() const {
  core_->on_main([c = core_] {
    c->close_all_windows();
    return true;
  });
  core_->settle_storage();
}

const ManagedState& AppHandle::managed() const { return core_->managed(); }

ResourceTable& AppHandle::resources() const { return core_->resources(); }

void AppHandle::run_on_main(std::function<void()> work) const { core_->post(std::move(work)); }

std::filesystem::path AppHandle::app_data_dir() const { return core::app_data_folder(core_->context().identifier); }

// Builder

Builder& Builder::facility(std::string name, Facility facility) {
  facilities_.emplace_back(std::move(name), std::move(facility));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(std::function<void(const AppHandle&, const WindowEvent&)> handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::on_run_event(std::function<void(const AppHandle&, RunEvent&)> handler) {
  run_event_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<void(const AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::permission_policy(PermissionPolicy policy) {
  permission_ = std::move(policy);
  return *this;
}
Builder& Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

void Builder::run(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("shell: 无法打开显示（GTK 初始化失败）\n", stderr);
    std::fflush(nullptr);
    // quick_exit, not _Exit: its handlers give the log writer the lines still queued
    // (the start line among them), which a start that fails here would otherwise lose.
    // Nothing else can be ending the process yet.
    std::quick_exit(101);
  }
  auto core = std::make_shared<ShellCore>(std::move(*this), std::move(context));
  core->build();
  core->run();
  std::_Exit(0);
}

}  // namespace ostrel::shell
