/*
 * Runs the GTK side of the shell. It either builds a frameless window holding a WebKit view of the
 * local server's page or, without a window, hands the page to the default browser, and it serves
 * native file dialogs to other threads. Pointer handlers on the view turn presses on the border
 * into resize drags, and presses on regions the page marks for dragging into window moves; an
 * injected script reports those regions through a message handler. Work from other threads reaches
 * the main loop through g_main_context_invoke, and the shared quitting flag tells waiting threads
 * to give up. runGtk fixes the order: hooks and server start, then the window and a start-up
 * thread that shows the page, then the main loop, then a teardown that stops the server before the
 * window is destroyed.
 */
#include "shell/gtk_window.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/open.h"
#include "shell/hand_over.h"
#include "shell/run.h"
#include "shell/shell_host.h"

namespace korvel::shell {

namespace {

constexpr const char* kTitle = "Korvel — загрузка видео и музыки";
constexpr int kWidth = 1180, kHeight = 820, kMinWidth = 900, kMinHeight = 640;
constexpr int kEdge = 6;         // resize border inside the frameless window, in pixels
constexpr double kDragSlop = 4;  // pointer travel that turns a press into a window move

// Marks a press on a "drag" region (the page's --kv-drag style property,
// inherited, so the nearest element that sets it decides). The move starts
// only once the pointer travels, so a double click still reaches the page.
constexpr const char* kDragScript = R"JS(
window.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.detail > 1) return;
  let el = e.target;
  if (el && el.nodeType !== 1) el = el.parentElement;
  if (!el) return;
  if (getComputedStyle(el).getPropertyValue('--kv-drag').trim() === 'drag') {
    window.webkit.messageHandlers.korvelDrag.postMessage('drag');
  }
}, true);
)JS";

// What other threads (bound calls, dialogs asked for by the application) may
// read about the window; shared, so it stays valid for as long as they hold it.
struct WindowState {
  std::atomic<bool> maximised{false};
  std::atomic<bool> quitting{false};
};

// All main-loop state for one runGtk call; it lives on runGtk's stack, and g_ui points to it while
// that call runs.
struct Ui {
  Server* server = nullptr;
  ShellOptions options;
  std::shared_ptr<WindowState> state = std::make_shared<WindowState>();
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool window_mode = false;
  HandOverFile hand_over;
  bool pressed = false;     // primary button down inside the page
  bool drag_armed = false;  // the press landed on a drag region
  // Root coordinates of the last primary press; onMotion measures kDragSlop from here.
  double press_x = 0, press_y = 0;
  // Resize cursor currently set on the view's window; owned here and unreffed whenever it is
  // replaced or cleared.
  GdkCursor* edge_cursor = nullptr;
};

Ui* g_ui = nullptr;  // touched only on the GTK main loop

// Runs `fn` on the GTK main loop and waits for its answer. Gives up with an
// error when the loop ends first (the window is closing).
template <typename T>
Result<T> onMainLoop(const std::shared_ptr<WindowState>& state, std::function<Result<T>()> fn) {
  // Checked before queuing, so no task is added once the loop is ending.
  if (state->quitting.load()) return Error("the window is closing");
  struct Task {
    std::function<Result<T>()> fn;
    std::promise<Result<T>> done;
  };
  // Heap-allocated; the callback on the main loop takes ownership through unique_ptr and frees it
  // after answering.
  auto* task = new Task{std::move(fn), {}};
  auto answer = task->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) noexcept -> gboolean {
        std::unique_ptr<Task> t(static_cast<Task*>(data));
        t->done.set_value(t->fn());
        return G_SOURCE_REMOVE;
      },
      task);
  // Polls every 200 ms instead of waiting outright, so the caller is released once quitting is
  // set, even if the task never runs.
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (state->quitting.load()) return Error("the window is closing");
  }
  return answer.get();
}

// Fire-and-forget form of onMainLoop: queues `fn` on the main loop and returns without waiting.
void postToMainLoop(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) noexcept -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      task);
}

void addMediaFilter(GtkFileChooser* chooser) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Медиа");
  for (const char* ext : {"mp4", "m4v", "mkv", "avi", "webm", "mov", "wmv", "flv", "ts", "mpg", "mpeg", "3gp", "mp3",
                          "m4a", "aac", "ogg", "opus", "wav", "flac"}) {
    // Each extension is added in both cases, e.g. "*.mp4" and "*.MP4", so names in either spelling
    // match.
    std::string lower = std::string("*.") + ext, upper = lower;
    for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
    gtk_file_filter_add_pattern(filter, lower.c_str());
    gtk_file_filter_add_pattern(filter, upper.c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);
}

// Runs a modal native chooser and returns the chosen path. The result is an empty string when the
// dialog is cancelled or gives no file name; no error is returned from here.
Result<std::string> runChooser(const std::string& title, GtkFileChooserAction action) {
  // Parented to the window when there is one; in browser mode the dialog has no parent.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), g_ui ? g_ui->window : nullptr, action,
                                  action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Выбрать" : "Открыть", "Отмена");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
    gtk_file_chooser_set_create_folders(chooser, TRUE);
  } else {
    addMediaFilter(chooser);
  }
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

// Each hook runs the chooser on the main loop through onMainLoop. The calling thread blocks until
// the dialog answers or the window starts closing.
Dialogs gtkDialogs(std::shared_ptr<WindowState> state) {
  Dialogs d;
  d.choose_folder = [state](const std::string& title) {
    return onMainLoop<std::string>(state, [title] { return runChooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER); });
  };
  d.choose_file = [state](const std::string& title) {
    return onMainLoop<std::string>(state, [title] { return runChooser(title, GTK_FILE_CHOOSER_ACTION_OPEN); });
  };
  return d;
}

void requestQuit() {
  // exchange makes every later request a no-op, so gtk_main_quit is called at most once per run.
  // The window is hidden at once while teardown goes on.
  if (!g_ui || g_ui->state->quitting.exchange(true)) return;
  if (g_ui->window) gtk_widget_hide(GTK_WIDGET(g_ui->window));
  gtk_main_quit();
}

bool ownAddress(const char* uri) {
  std::string origin = g_ui->server->Origin() + "/";
  return uri && std::string(uri).rfind(origin, 0) == 0;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) noexcept {
  // Other decision types, such as responses, get WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only in-window navigation to our own pages proceeds; a new-window request is always refused
  // here, even for our own address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ownAddress(uri)) return FALSE;
  // Foreign addresses never load inside the window: links go to the browser.
  if (uri && webkit_navigation_action_is_user_gesture(action)) IgnoreError(platform::OpenURL(uri));
  // Every remaining case is ignored; returning TRUE tells WebKit the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Classifies a point against the kEdge-pixel border of a w-by-h widget, with corners taking
// precedence over sides. With w=1180, the point (1176, 2) is NORTH_EAST and (2, 500) is WEST. When
// on_edge is false, the returned edge means nothing.
GdkWindowEdge edgeAt(double x, double y, int w, int h, bool& on_edge) {
  bool left = x < kEdge, right = x >= w - kEdge, top = y < kEdge, bottom = y >= h - kEdge;
  on_edge = left || right || top || bottom;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

// Returns names in the form gdk_cursor_new_from_name takes.
const char* cursorName(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    default:
      return "e-resize";
  }
}

gboolean onPress(GtkWidget* widget, GdkEventButton* ev, gpointer) noexcept {
  // Double and triple presses (other event types) pass straight to the page.
  if (ev->type != GDK_BUTTON_PRESS || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
  bool on_edge = false;
  GdkWindowEdge edge =
      edgeAt(ev->x, ev->y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), on_edge);
  // A maximised window is never resized from its border; such a press falls through as a normal
  // press.
  if (on_edge && !g_ui->state->maximised.load()) {
    gtk_window_begin_resize_drag(g_ui->window, edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                 static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
  }
  // Returning FALSE lets the press go on to the page, whose script may then arm drag_armed through
  // onDragMessage.
  g_ui->pressed = true;
  g_ui->drag_armed = false;
  g_ui->press_x = ev->x_root;
  g_ui->press_y = ev->y_root;
  return FALSE;
}

gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer) noexcept {
  // Any primary release clears both flags, so a drag message that arrives after the release cannot
  // arm a move.
  if (ev->button == GDK_BUTTON_PRIMARY) g_ui->pressed = g_ui->drag_armed = false;
  return FALSE;
}

gboolean onMotion(GtkWidget* widget, GdkEventMotion* ev, gpointer) noexcept {
  // The move starts only after the pointer passes kDragSlop. From a press at (100,100), motion to
  // (103,103) travels about 4.24 and moves the window; motion to (102,103) travels about 3.6 and
  // does not.
  if (g_ui->drag_armed && (ev->state & GDK_BUTTON1_MASK) &&
      std::hypot(ev->x_root - g_ui->press_x, ev->y_root - g_ui->press_y) > kDragSlop) {
    // Cleared first, so one press starts at most one move.
    g_ui->drag_armed = g_ui->pressed = false;
    gtk_window_begin_move_drag(g_ui->window, GDK_BUTTON_PRIMARY, static_cast<gint>(ev->x_root),
                               static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
  }
  // While the button is held, the cursor is left alone.
  if (ev->state & GDK_BUTTON1_MASK) return FALSE;
  bool on_edge = false;
  GdkWindowEdge edge =
      edgeAt(ev->x, ev->y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), on_edge);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (on_edge && !g_ui->state->maximised.load()) {
    // A new cursor is made on each motion over the border, and the previous one is released.
    if (g_ui->edge_cursor) g_object_unref(g_ui->edge_cursor);
    g_ui->edge_cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), cursorName(edge));
    gdk_window_set_cursor(gdk_window, g_ui->edge_cursor);
    return TRUE;  // the page keeps its own cursor away from the border
  }
  // Leaving the border restores the default cursor, and only if a resize cursor was set.
  if (g_ui->edge_cursor) {
    g_object_unref(g_ui->edge_cursor);
    g_ui->edge_cursor = nullptr;
    gdk_window_set_cursor(gdk_window, nullptr);
  }
  return FALSE;
}

void onDragMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) noexcept {
  // Only a press the view has already recorded in onPress can be armed.
  if (g_ui->pressed) g_ui->drag_armed = true;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept {
  // Test mode only; prints only when the loaded URI is exactly the origin root.
  if (event != WEBKIT_LOAD_FINISHED || !g_ui->options.test_print_address) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && std::string(uri) == g_ui->server->Origin() + "/") {
    std::printf("Korvel: page loaded\n");
    std::fflush(stdout);
  }
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer) noexcept {
  g_ui->state->maximised.store((ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) noexcept {
  requestQuit();
  // TRUE stops GTK from destroying the window; runGtk destroys it later, after the server has
  // stopped.
  return TRUE;
}

gboolean onSignal(gpointer) noexcept {
  requestQuit();
  // The source stays installed, so a repeated signal still reaches requestQuit, which ignores it.
  return G_SOURCE_CONTINUE;
}

// Pages never get a second view: the URI goes to the system opener, and returning null refuses the
// new view.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) noexcept {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) IgnoreError(platform::OpenURL(uri));
  return nullptr;
}

void buildWindow(Ui& ui) {
  ui.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(ui.window, kTitle);
  gtk_window_set_default_size(ui.window, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(ui.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Frameless, so resizing and moving come only from onPress and onMotion.
  gtk_window_set_decorated(ui.window, FALSE);
  gtk_window_set_icon_name(ui.window, "korvel");
  gtk_window_set_position(ui.window, GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name must match window.webkit.messageHandlers.korvelDrag in kDragScript.
  webkit_user_content_manager_register_script_message_handler(content, "korvelDrag");
  g_signal_connect(content, "script-message-received::korvelDrag", G_CALLBACK(onDragMessage), nullptr);
  // Injected into the top frame at document start, so the listener is in place before the page's
  // own scripts run. It listens in the capture phase, so it sees presses before page handlers can
  // stop them.
  WebKitUserScript* script = webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  ui.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  // The view holds its own reference to the content manager, so this one is dropped.
  g_object_unref(content);
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(ui.view, &white);
  WebKitSettings* settings = webkit_web_view_get_settings(ui.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Tests read the page's console from standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, ui.options.test_print_address);

  // The view must ask for these events, or the handlers below would not receive them.
  gtk_widget_add_events(GTK_WIDGET(ui.view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(ui.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(ui.view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(ui.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(ui.view, "button-press-event", G_CALLBACK(onPress), nullptr);
  g_signal_connect(ui.view, "button-release-event", G_CALLBACK(onRelease), nullptr);
  g_signal_connect(ui.view, "motion-notify-event", G_CALLBACK(onMotion), nullptr);
  g_signal_connect(ui.window, "window-state-event", G_CALLBACK(onWindowState), nullptr);
  g_signal_connect(ui.window, "delete-event", G_CALLBACK(onDelete), nullptr);

  gtk_container_add(GTK_CONTAINER(ui.window), GTK_WIDGET(ui.view));
  gtk_widget_show_all(GTK_WIDGET(ui.window));
}

// The web view's helper processes would outlive us for a few seconds after
// the window closes; end them now so closing leaves nothing behind.
void endWebProcesses() {
  // Scans /proc/<pid>/stat. The command name sits in parentheses and may itself contain ')', so
  // the last ')' ends it; the state and the parent pid follow.
  std::vector<pid_t> helpers;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      auto open = line.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;
      std::string comm = line.substr(open + 1, close - open - 1);
      int ppid = 0;
      char state = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      // Only direct children whose command name starts with "WebKit" are collected.
      if (ppid == ::getpid() && comm.rfind("WebKit", 0) == 0) helpers.push_back(pid);
    }
    ::closedir(proc);
  }
  // All helpers get SIGTERM first and then share one 2-second deadline; any still running after it
  // is killed and reaped.
  for (pid_t pid : helpers) ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (pid_t pid : helpers) {
    while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// The browser's way in when there is no window: a private file that forwards
// to a one-time sign-in address, removed once the address has been used.
void openInBrowser(Server& server) {
  // Replaces an earlier one not used yet.
  auto file = g_ui->hand_over.Write(server.NewSignInAddress());
  // If the file cannot be written, the browser is not opened.
  if (!file.ok()) return;
  // Once the sign-in address has been used, the hook deletes the file and its folder.
  server.SetSignInHook([hand_over = &g_ui->hand_over] { hand_over->Remove(); });
  if (auto st = platform::OpenPath(*file); !st.ok()) std::fprintf(stderr, "korvel: %s\n", st.error().message().c_str());
}

// Runs on the main loop once the start-up hook has opened the store: only
// now is the page shown, so its first calls find the store ready.
void showPage() {
  // Posted from the start-up thread, so it may arrive after quitting has begun; it then does
  // nothing.
  if (!g_ui || g_ui->state->quitting.load()) return;
  if (g_ui->window_mode) {
    // The window loads the sign-in address directly; in browser mode it reaches the browser
    // through the hand-over file.
    webkit_web_view_load_uri(g_ui->view, g_ui->server->NewSignInAddress().c_str());
  } else {
    openInBrowser(*g_ui->server);
  }
  if (g_ui->options.test_print_address) {
    std::printf("Korvel: %s\n", g_ui->server->NewSignInAddress().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int runGtk(app::App& app, Server& server, ShellHost& host, bool window, const ShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return -1;
  Ui ui;
  ui.server = &server;
  ui.options = options;
  ui.window_mode = window;
  // Set before any hook or handler can run, and cleared again on each return path below.
  g_ui = &ui;
  g_set_prgname("korvel");
  g_set_application_name("Korvel");

  // Hooks and dialogs hold their own share of the state, so it stays valid for any thread still
  // holding them.
  auto state = ui.state;
  WindowHooks hooks;
  hooks.in_window = window;
  // These hooks may be called from any thread, so each one posts its work to the main loop.
  hooks.quit = [] { postToMainLoop(requestQuit); };
  hooks.open_url = [](const std::string& url) { return platform::OpenURL(url); };
  // A second start asked for the window: it comes forward (or, in browser
  // mode, the page opens again on this server).
  hooks.show = [] {
    postToMainLoop([] {
      if (!g_ui || g_ui->state->quitting.load()) return;
      if (g_ui->window) {
        gtk_window_present(g_ui->window);
      } else {
        openInBrowser(*g_ui->server);
      }
    });
  };
  // Window controls exist only in window mode; otherwise these hooks stay empty.
  if (window) {
    hooks.minimise = [] {
      postToMainLoop([] {
        if (g_ui && g_ui->window) gtk_window_iconify(g_ui->window);
      });
    };
    hooks.toggle_maximise = [] {
      postToMainLoop([] {
        if (!g_ui || !g_ui->window) return;
        if (g_ui->state->maximised.load()) {
          gtk_window_unmaximize(g_ui->window);
        } else {
          gtk_window_maximize(g_ui->window);
        }
      });
    };
    hooks.is_maximised = [state] { return state->maximised.load(); };
  }
  server.SetWindowHooks(hooks);
  // If the server fails to start, the run ends with status 1 before any window exists.
  if (auto st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "korvel: %s\n", st.error().message().c_str());
    g_ui = nullptr;
    return 1;
  }
  if (options.on_listening) options.on_listening(server);
  // Dialogs are handed to the host only once the server is listening.
  host.SetDialogs(gtkDialogs(state));

  // Signals become main-loop sources, so requestQuit always runs on the GTK thread.
  g_unix_signal_add(SIGINT, onSignal, nullptr);
  g_unix_signal_add(SIGTERM, onSignal, nullptr);
  g_unix_signal_add(SIGHUP, onSignal, nullptr);

  if (window) buildWindow(ui);
  // Start-up runs off the main loop so the window can draw meanwhile. It captures app and host by
  // reference and is joined before runGtk returns.
  std::thread startup([&] {
    app.Startup(host);
    postToMainLoop(showPage);
  });

  gtk_main();
  // Set again in case gtk_main ended some other way. From here, onMainLoop callers give up and a
  // late showPage does nothing.
  state->quitting.store(true);
  // No dialog request reaches the main loop after this point.
  host.SetDialogs({});
  if (ui.window) {
    gtk_widget_hide(GTK_WIDGET(ui.window));
    webkit_web_view_terminate_web_process(ui.view);
  }
  // Joined before FinishShell, since start-up may still be inside app.Startup.
  startup.join();
  // The server stops before the window goes: a call still being answered may
  // post to the main loop or read the window's state until then.
  int status = FinishShell(app, server);
  if (ui.window) {
    gtk_widget_destroy(GTK_WIDGET(ui.window));
    ui.window = nullptr;
    ui.view = nullptr;
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (ui.edge_cursor) g_object_unref(ui.edge_cursor);
  // Runs after the view is gone, so no helper process is left behind.
  endWebProcesses();
  ui.hand_over.Remove();
  g_ui = nullptr;
  return status;
}

}  // namespace korvel::shell

// Exported with default visibility so the loader can find it by the name in kRunWindowSymbol.
extern "C" __attribute__((visibility("default"))) int korvel_run_window(korvel::app::App& app,
                                                                        korvel::shell::Server& server,
                                                                        korvel::shell::ShellHost& host, bool window,
                                                                        const korvel::shell::ShellOptions& options) {
  return korvel::shell::runGtk(app, server, host, window, options);
}
