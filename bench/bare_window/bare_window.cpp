// The reference the page benchmarks compare against: a bare GTK 3 + WebKitGTK window
// that loads one small page from a custom scheme, and nothing else. Run by WebKitWebDriver
// with --automation, as the program is. The scheme is the program's own, so the window
// checks' start (which waits for a page of that scheme) serves both.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title>"
    "<style>body{margin:0;background:#313338;color:#dbdee1;font:14px sans-serif}</style></head>"
    "<body><form data-testid=bare-first-screen><input placeholder=account><input type=password>"
    "<button>sign in</button></form><script>requestAnimationFrame(() => setTimeout(() => "
    "performance.mark('first-screen')))</script></body></html>";

WebKitWebContext* g_context = nullptr;
GtkWidget* g_window = nullptr;

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

WebKitWebView* make_view(bool automated) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context,
                                            "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(view));
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(g_window);
  webkit_web_view_load_uri(view, "ostrelai://localhost/index.html");
  return view;
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) { return make_view(true); }

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-window");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::string(argv[i]) == "--automation";
  gtk_init(&argc, &argv);
  g_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(g_context, "ostrelai", on_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(g_context), "ostrelai");
  if (automation) {
    webkit_web_context_set_automation_allowed(g_context, TRUE);
    g_signal_connect(g_context, "automation-started", G_CALLBACK(on_automation), nullptr);
  } else {
    make_view(false);
  }
  gtk_main();
  return 0;
}
