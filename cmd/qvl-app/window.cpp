// The window of qvl-app over GTK 3 and WebKitGTK: the only file that sees
// their headers. It serves the page from memory under the page scheme with the
// page headers, binds the bound methods through one script message handler,
// keeps the web view on the page (the navigation guard's native side), and
// offers the app's logic the window operations it needs (Shell).
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "base/taskgroup.h"
#include "window.h"

namespace qvl::app {

namespace {

// ---- The guard's native side ---------------------------------------------------------------
// The decisions are the guard's (core/guard.h); here they are asked and done.

WebKitWebView* g_view = nullptr;  // main thread only

bool allowed(const char* uri) { return uri && allowedNavigation(uri); }

// Runs on the main thread: the web view is made by now, with every decision
// below connected at its making; what is left is to shut its inspector and
// the windows scripts could open on their own.
gboolean installGuard(gpointer) {
  if (Native().State() != 0 || !g_view) return G_SOURCE_REMOVE;
  WebKitSettings* s = webkit_web_view_get_settings(g_view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  Native().Installed();
  return G_SOURCE_REMOVE;
}

const char* uriOf(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      // WebKitGTK does not say which frame a navigation is for; every one
      // counts as the page's own.
      if (Native().Navigation(uriOf(action), true, true, false)) webkit_policy_decision_use(d);
      else webkit_policy_decision_ignore(d);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      (void)Native().Navigation(uriOf(action), false, true, false);
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
      if (Native().Response(uri ? uri : "", webkit_response_policy_decision_is_mime_type_supported(r)))
        webkit_policy_decision_use(d);
      else
        webkit_policy_decision_ignore(d);
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(d);
      return TRUE;
  }
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  Native().NewWindow(uriOf(action));
  return nullptr;
}

gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  Native().Permission();
  webkit_permission_request_deny(req);
  return TRUE;
}

gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* req, gpointer) {
  Native().FileDialog();
  webkit_file_chooser_request_cancel(req);
  return TRUE;
}

void onDownload(WebKitWebContext*, WebKitDownload* dl, gpointer) {
  WebKitURIRequest* r = webkit_download_get_request(dl);
  const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
  Native().Download(uri ? uri : "");
  webkit_download_cancel(dl);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no context menu
}

// ---- Serving the page -----------------------------------------------------------------------

struct Page {
  App* app = nullptr;
  std::string csp;
};
Page g_page;

void onScheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const bool ours = allowed(uri);
  const auto file = ours && path ? pageFile(path) : std::nullopt;
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes live in the program for its whole life: no copy.
  GInputStream* s = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, static_cast<gint64>(file->bytes.size()));
  const std::string type(file->type);
  webkit_uri_scheme_response_set_content_type(r, type.c_str());
  webkit_uri_scheme_response_set_status(r, 200, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : pageHeaders(g_page.csp)) soup_message_headers_replace(h, k.c_str(), v.c_str());
  soup_message_headers_replace(h, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(r, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(s);
}

// ---- Bound methods ------------------------------------------------------------------------------

// The page's side of the bound object, put in before any page script runs:
// API.<Method>(...) answers a promise of the method's JSON answer, and
// qvlWindow holds the window operations.
std::string bridgeScript() {
  std::string names;
  for (const auto& m : Methods()) names += (names.empty() ? "\"" : ",\"") + m + "\"";
  return "(() => {\n"
         "  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvl;\n"
         "  if (!h) return;\n"
         "  const post = (m, a) => h.postMessage(m + '\\n' + JSON.stringify(a));\n"
         "  const fail = (e) => { throw new Error(e && e.message !== undefined ? e.message : String(e)); };\n"
         "  const call = (m) => (...a) => post(m, a).then((t) => JSON.parse(t), fail);\n"
         "  const api = {};\n"
         "  for (const m of [" +
         names +
         "]) api[m] = call(m);\n"
         "  const win = (m) => () => { post(m, []).catch(() => {}); };\n"
         "  const fixed = (v) => ({ value: Object.freeze(v), enumerable: true });\n"
         "  Object.defineProperty(globalThis, 'API', fixed(api));\n"
         "  Object.defineProperty(globalThis, 'qvlWindow', fixed({ minimise: win('WindowMinimise'),\n"
         "    toggleMax: win('WindowToggleMaximise'), quit: win('Quit') }));\n"
         "})();\n";
}

struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  bool ok = false;
  std::string answer;
};

gboolean replyOnMain(gpointer data) {
  auto* c = static_cast<PendingCall*>(data);
  if (c->ok) {
    JSCValue* v = jsc_value_new_string(c->ctx, c->answer.c_str());
    webkit_script_message_reply_return_value(c->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(c->reply, c->answer.c_str());
  }
  webkit_script_message_reply_unref(c->reply);
  g_object_unref(c->ctx);
  delete c;
  return G_SOURCE_REMOVE;
}

TaskGroup& callTasks() {
  static auto* g = new TaskGroup();
  return *g;
}

GtkWindow* g_window = nullptr;

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "not a call");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string msg(raw);
  g_free(raw);
  const size_t nl = msg.find('\n');
  std::string method = msg.substr(0, nl), args = nl == std::string::npos ? "[]" : msg.substr(nl + 1);

  if (method == "WindowMinimise" || method == "WindowToggleMaximise" || method == "Quit") {
    if (method == "WindowMinimise") gtk_window_iconify(g_window);
    else if (method == "Quit") gtk_main_quit();
    else if (gtk_window_is_maximized(g_window)) gtk_window_unmaximize(g_window);
    else gtk_window_maximize(g_window);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "null");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  auto* c = new PendingCall{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  const bool started = callTasks().Go("bound " + method, [c, method, args](std::stop_token) {
    auto r = Call(*g_page.app, method, args);
    c->ok = r.has_value();
    c->answer = r ? *r : r.error().Text();
    g_idle_add(replyOnMain, c);
  });
  if (!started) {
    c->answer = "QVL is too busy";
    replyOnMain(c);
  }
  return TRUE;
}

// ---- What the window offers the app --------------------------------------------------------------

// Runs `f` on the main thread and waits for it (at once when already there).
template <class F>
auto onMain(F f) -> decltype(f()) {
  using R = decltype(f());
  if (g_main_context_is_owner(g_main_context_default())) return f();
  struct Job {
    F f;
    std::promise<R> done;
  } job{std::move(f), {}};
  auto fut = job.done.get_future();
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if constexpr (std::is_void_v<R>) {
          j->f();
          j->done.set_value();
        } else {
          j->done.set_value(j->f());
        }
        return G_SOURCE_REMOVE;
      },
      &job);
  return fut.get();
}

class GtkShell final : public Shell {
 public:
  void Show() override {
    onMain([] {
      gtk_widget_show_all(GTK_WIDGET(g_window));
      gtk_window_deiconify(g_window);
      gtk_window_present(g_window);
    });
  }
  void Quit() override {
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  void Reload() override {
    onMain([] { webkit_web_view_load_uri(g_view, std::string(kPageURL).c_str()); });
  }
  bool SetClipboard(const std::string& text) override {
    return onMain([&text] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!cb) return false;
      gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(cb);
      return true;
    });
  }
  void ShowPrivate(const std::string& title, const std::string& text) override {
    onMain([&] {
      gtk_window_present(g_window);
      GtkWidget* d = gtk_message_dialog_new(g_window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            title.c_str());
      gtk_window_set_title(GTK_WINDOW(d), "QVL");
      // The text as a wrapping label the person can select and copy.
      GtkWidget* label = gtk_label_new(text.c_str());
      gtk_label_set_selectable(GTK_LABEL(label), TRUE);
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
      gtk_widget_set_size_request(label, 420, -1);
      gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), label, FALSE, FALSE, 0);
      gtk_widget_show_all(d);
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
    });
  }
  std::vector<Screen> Screens() override {
    return onMain([] {
      std::vector<Screen> out;
      GdkDisplay* dpy = gdk_display_get_default();
      if (!dpy) return out;
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_window));
      GdkMonitor* cur = w ? gdk_display_get_monitor_at_window(dpy, w) : gdk_display_get_primary_monitor(dpy);
      for (int i = 0; i < gdk_display_get_n_monitors(dpy); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(dpy, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        out.push_back(Screen{r.width, r.height, m == cur});
      }
      return out;
    });
  }
  void Resize(int width, int height) override {
    onMain([=] {
      gtk_window_resize(g_window, width, height);
      gtk_window_set_position(g_window, GTK_WIN_POS_CENTER_ALWAYS);
      gtk_window_set_position(g_window, GTK_WIN_POS_NONE);
    });
  }
};

// The app logger: GLib's warnings and errors (GTK's and WebKit's) are kept.
void logWriter(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  auto* a = static_cast<App*>(data);
  if (level & G_LOG_LEVEL_ERROR) a->add("fatal", message ? message : "");
  else if (level & G_LOG_LEVEL_CRITICAL) a->add("error", message ? message : "");
  else if (level & G_LOG_LEVEL_WARNING) a->add("warning", message ? message : "");
  g_log_default_handler(domain, level, message, nullptr);
}

void onProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer data) {
  static_cast<App*>(data)->add("error", why == WEBKIT_WEB_PROCESS_CRASHED ? "the page's process crashed"
                                                                           : "the page's process ran out of memory");
}

void onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer data) {
  static_cast<App*>(data)->add("error", std::string("page load failed: ") + (uri ? uri : "") + ": " +
                                            (err ? err->message : ""));
}

}  // namespace

void tryInstallGuard() { g_idle_add(installGuard, nullptr); }

// The OpenGL renderer's name, read from a 1-by-1 off-screen EGL context:
// WebKit names every renderer "Apple GPU" to the page, so only the native
// side can see that drawing happens on the CPU (Mesa's llvmpipe on a machine
// without a GPU) and tell the page to take its lighter graphics tier. Mesa's
// surfaceless platform needs no display connection; the default display is
// the fallback. Empty when no context can be made.
namespace {
std::string rendererOf(EGLDisplay d) {
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr)) return "";
  std::string name;
  const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig cfg = nullptr;
  EGLint n = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(d, want, &cfg, 1, &n) && n == 1) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLSurface surf = eglCreatePbufferSurface(d, cfg, size);
    EGLContext ctx = eglCreateContext(d, cfg, EGL_NO_CONTEXT, version);
    if (surf != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT && eglMakeCurrent(d, surf, surf, ctx)) {
      if (const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = r;
      eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (ctx != EGL_NO_CONTEXT) eglDestroyContext(d, ctx);
    if (surf != EGL_NO_SURFACE) eglDestroySurface(d, surf);
  }
  return name;
}
}  // namespace

std::string glRenderer() {
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    const std::string name =
        rendererOf(eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    if (!name.empty()) return name;
  }
  // The display stays initialised: the window's own drawing uses it next.
  return rendererOf(eglGetDisplay(EGL_DEFAULT_DISPLAY));
}

int run(App& a, const std::vector<std::string>& args) {
  facts().engine = [] { return std::string("WebKitGTK"); };
  facts().permissionsDenied = [] { return Native().Count(static_cast<unsigned>(Stopped::Permission)); };

  const auto index = pageFile("/index.html");
  if (!index) fatal(a, Error::New("open index.html: file does not exist"));
  auto csp = contentSecurityPolicy(index->bytes);
  if (!csp) fatal(a, csp.error());
  g_page = Page{&a, *csp};

  if (a.selftest) startWatchdog(a);
  const bool dark = a.looks->dark();

  // A self-test may run beside an open copy; every other start is the one
  // copy, or hands over to it and ends.
  if (!a.selftest && !takeInstance(a, args)) return 0;

  if (!gtk_init_check(nullptr, nullptr)) fatal(a, Error::New("the window can't open: no display"));
  g_log_set_default_handler(logWriter, &a);
  g_set_prgname("qvl-app");
  g_set_application_name("QVL");

  // The page keeps nothing on disk: an ephemeral context of its own.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, std::string(kPageScheme).c_str(), onScheme, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kPageScheme).c_str());
  g_signal_connect(ctx, "download-started", G_CALLBACK(onDownload), nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::qvl", G_CALLBACK(onMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qvl", nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(bridgeScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, "enable-webgl", TRUE,
      "enable-write-console-messages-to-stdout", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      "enable-javascript-markup", TRUE, "enable-html5-database", FALSE, "enable-html5-local-storage", TRUE, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "settings", settings, nullptr));
  g_view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onFileChooser), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onProcessGone), &a);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), &a);
  gtk_drag_dest_unset(GTK_WIDGET(view));  // the page takes no drops

  GdkRGBA bg;
  gdk_rgba_parse(&bg, dark ? "#0B0C0B" : "#EEF2EE");
  webkit_web_view_set_background_color(view, &bg);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_window = GTK_WINDOW(win);
  gtk_window_set_title(g_window, "QVL");
  gtk_window_set_default_size(g_window, 1440, 900);
  GdkGeometry min{};
  min.min_width = 960;
  min.min_height = 600;
  gtk_window_set_geometry_hints(g_window, nullptr, &min, GDK_HINT_MIN_SIZE);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_realize(win);  // made, but hidden until the guard is in place

  static GtkShell shell;
  StartLog("window: starting");
  webkit_web_view_load_uri(view, std::string(kPageURL).c_str());
  startup(a, shell, tryInstallGuard);
  gtk_main();

  if (auto st = a.done.TryTake()) return *st;
  if (!a.selftest) return 0;
  finishWithError(a, "window closed before the self-test ended");
  return a.done.TryTake().value_or(1);
}

}  // namespace qvl::app
