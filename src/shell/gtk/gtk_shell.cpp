/*
 * Runs the desktop shell on GTK and WebKit. A GtkApplication's command-line handler sets up the
 * first instance and forwards later launches to the runtime. Windows are kept by label, each
 * record owning its widget and its web view, and all views share one web context that is made
 * lazily. A script-message channel carries page requests to the command table and posts the
 * answers back. Work requested through on_main goes through main_queue_, which is open only while
 * g_application_run runs. Navigation stays on the application's own pages, and the web context is
 * dropped once the last view is gone.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/logging.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/sni_tray.hpp"
#include "shell/page_bridge.hpp"
#ifdef __APPLE__
#include "shell/gtk/macos_activation.hpp"
#endif

namespace nw::shell::gtk {

// A window and, once it has been shown, its web view. The record owns both: when it
// goes, its signal handlers go first, so GTK never calls back into a freed record.
struct WindowRecord {
  GtkShell* shell = nullptr;
  WindowConfig config;
  std::string label;
  GtkWidget* window = nullptr;  // null once GTK has destroyed it
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;

  // Handlers connected with this record as data are disconnected from each object before anything
  // is freed; the content manager's reference from webkit_user_content_manager_new is dropped
  // here, and the view goes with the window that contains it.
  ~WindowRecord() {
    if (content != nullptr) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
    if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
  }
};

namespace {

// A page's pending Promise, answered once from whichever thread its command finished on.
struct PendingReply {
  // Both pointers carry a reference taken in on_script_message, and answer drops both, so answer
  // may run at most once per PendingReply.
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// From the last view's end to handing freed memory back, time for the context's
// processes to end and WebKit to let go of what it kept for them.
constexpr guint kTrimDelaySeconds = 2;

Status missing_window(const std::string& label) { return Err{fmt::format("no window labelled {}", label)}; }

// What a request from another thread answers once the event loop has ended.
template <class R>
R loop_ended() {
  // Requests answering bool or a label list get an empty value (false, no labels); every other
  // type gets a Result holding the error.
  if constexpr (std::is_same_v<R, bool> || std::is_same_v<R, std::vector<std::string>>) {
    return R{};
  } else {
    return R(Err{"the event loop has ended"});
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
void on_destroy(GtkWidget*, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);

void add_user_script(WebKitUserContentManager* content, std::string_view source) {
  WebKitUserScript* script =
      webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void make_transparent(GtkWidget* window, WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

}  // namespace

template <class Work>
auto GtkShell::on_main(Work work) -> std::invoke_result_t<Work> {
  using R = std::invoke_result_t<Work>;
  // The work is meant to run on the main thread via main_queue_; loop_ended<R>() is handed over as
  // the answer for when it cannot run there.
  return call_on_main(main_queue_, std::move(work), loop_ended<R>());
}

GtkShell::GtkShell(ShellOptions options, ShellHandlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {}

// The same teardown as the end of run, for a shell destroyed without it: the queue is closed first
// so no new work is taken, and the runtime is stopped before the windows, context and tray it may
// touch.
GtkShell::~GtkShell() {
  main_queue_.close();
  runtime_.stop();
  windows_.clear();
  drop_web_context();
  tray_.reset();
  // Before runtime_ (a member) is destroyed: ChatGPT's DevTools pipe in the state is
  // registered with its io_context.
  release_states();
}

Result<std::unique_ptr<GtkShell>> GtkShell::build(ShellOptions options, ShellHandlers handlers) {
  if (!g_application_id_is_valid(options.application_id.c_str())) {
    return Err{fmt::format("invalid application id {}", options.application_id)};
  }
  // A shell built without a command table gets an empty one, so on_bridge_message can use
  // handlers_.commands without a null check.
  if (!handlers.commands) handlers.commands = std::make_shared<CommandTable>();
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(options), std::move(handlers)));
}

int GtkShell::run(int argc, char** argv) {
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // With G_APPLICATION_NON_UNIQUE each launch is its own instance, so its command line is handled
  // locally by first_launch.
  if (!options_.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* application = gtk_application_new(options_.application_id.c_str(), flags);
  application_ = application;
  // The captureless lambda, turned into a plain function pointer by unary +, serves as the C
  // callback; the shell arrives as user data.
  g_signal_connect(application, "command-line", G_CALLBACK(+[](GApplication* app, GApplicationCommandLine* line,
                                                               gpointer self) -> int {
                     return GtkShell::on_command_line(app, line, static_cast<GtkShell*>(self));
                   }),
                   this);
  // The session manager then asks before the session ends ("query-end").
  g_object_set(application, "register-session", TRUE, nullptr);
  g_signal_connect(application, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     auto& shell = *static_cast<GtkShell*>(self);
                     if (shell.session_end_hook_) shell.session_end_hook_();
                   }),
                   this);

  main_queue_.open();
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  // From here on, work from other threads is refused; the main thread's own calls still
  // run inline for the exit handler.
  main_queue_.close();
  // set_up_ is true only once first_launch ran, so only then do the Exit event and exit_code_
  // apply; otherwise g_application_run's status is returned.
  if (set_up_) {
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::Exit);
    status = exit_code_.load();
  }
  // The runner's tasks may still hold on to the shell; they end before what they use.
  runtime_.stop();
  windows_.clear();
  drop_web_context();
  tray_.reset();
  // Drops the reference from gtk_application_new; with application_ null, create_window_on_main
  // and on_session_end treat the loop as not running.
  g_object_unref(application);
  application_ = nullptr;
  return status;
}

int GtkShell::on_command_line(void* application, void* command_line, GtkShell* self) {
  auto* line = static_cast<GApplicationCommandLine*>(command_line);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  // std::min(argc, 1) skips argv[0] when there is one and copes with an empty list: "prog -x"
  // gives {"-x"}, and argc 0 gives an empty vector.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);  // without the program name
  g_strfreev(argv);

  if (!g_application_command_line_get_is_remote(line)) {
    g_application_hold(G_APPLICATION(application));  // hidden windows must not end the loop
    self->first_launch(args);
    return 0;
  }
  const char* cwd = g_application_command_line_get_cwd(line);
  // A later launch is handled on the runtime executor rather than the main thread; the working
  // directory is copied because the string belongs to the command-line object, and null becomes
  // empty.
  boost::asio::post(self->runtime_.executor(), [self, args, cwd = std::string(cwd ? cwd : "")] {
    if (self->handlers_.on_second_launch) self->handlers_.on_second_launch(*self, args, cwd);
  });
  return 0;
}

void GtkShell::first_launch(const std::vector<std::string>& args) {
  if (!options_.window_icon.empty()) {
    gtk_window_set_default_icon_from_file(options_.window_icon.c_str(), nullptr);
  }
  // A failed main window is only logged: Ready is still sent and setup still runs.
  if (auto created = create_window_on_main(options_.main_window); !created) {
    log::app().error("main window not created: {}", created.error());
  }
  set_up_ = true;
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::Ready);
  if (!handlers_.setup) return;
  if (auto done = handlers_.setup(*this, args); !done) {
    log::app().error("error while running NimbusWard Desktop: {}", done.error());
    exit_code_ = 1;
    // A failing setup ends the loop with code 1; since set_up_ is already true, run returns
    // exit_code_.
    g_application_quit(G_APPLICATION(application_));
  }
}

WindowRecord* GtkShell::find(const std::string& label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

Status GtkShell::create_window(const WindowConfig& config) {
  return on_main([this, config] { return create_window_on_main(config); });
}

Status GtkShell::create_window_on_main(const WindowConfig& config) {
  if (application_ == nullptr) return Err{"the event loop is not running"};
  // Labels are unique: a second window with a label in use is an error, not a replacement.
  if (find(config.label) != nullptr) return Err{fmt::format("a window labelled {} already exists", config.label)};

  auto record = std::make_unique<WindowRecord>();
  record->shell = this;
  record->config = config;
  record->label = config.label;
  record->window = gtk_application_window_new(GTK_APPLICATION(application_));
  GtkWindow* window = GTK_WINDOW(record->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_accept_focus(window, config.takes_focus);
  gtk_window_set_focus_on_map(window, config.takes_focus);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  if (!config.takes_focus) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  if (config.position) {
    gtk_window_move(window, config.position->first, config.position->second);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  // Both handlers get the record's address, which stays fixed because the record lives in a
  // unique_ptr moved into windows_.
  g_signal_connect(record->window, "delete-event", G_CALLBACK(on_delete_event), record.get());
  g_signal_connect(record->window, "destroy", G_CALLBACK(on_destroy), record.get());

  auto& created = *windows_.emplace(config.label, std::move(record)).first->second;
  // A window created hidden gets no view yet; ensure_view makes it on the first show or focus, so
  // a window never shown loads no page.
  if (config.visible) {
    ensure_view(created);
    gtk_widget_show(created.window);
  }
  return ok_status();
}

void GtkShell::ensure_view(WindowRecord& record) {
  // Does nothing when the view already exists or GTK has destroyed the window.
  if (record.view != nullptr || record.window == nullptr) return;
  // One context serves every view and is made only when the first view needs it; after
  // release_web_context_if_unused drops it, the next view makes a fresh one with the page scheme
  // registered again.
  if (web_context_ == nullptr) {
    WebKitWebContext* fresh = webkit_web_context_new();
    register_page_scheme(fresh, options_.pages_dir);
    web_context_ = fresh;
  }
  auto* context = static_cast<WebKitWebContext*>(web_context_);
  const WindowConfig& config = record.config;
  record.content = webkit_user_content_manager_new();
  // Every view gets the bridge script; the configured init script is added only when it is not
  // empty.
  add_user_script(record.content, bridge_script());
  if (!config.init_script.empty()) add_user_script(record.content, config.init_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content, kBridgeChannel, nullptr);
  // The record's address is the handler's data, so on_script_message finds the window and its
  // shell from it.
  g_signal_connect(record.content, "script-message-with-reply-received::nimbus", G_CALLBACK(on_script_message),
                   &record);

  record.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", record.content, "web-context", context, nullptr));
  g_signal_connect(record.view, "decide-policy", G_CALLBACK(on_decide_policy), &record);
  // A fixed-size window takes its content's size; the view asks for the configured one.
  gtk_widget_set_size_request(GTK_WIDGET(record.view), config.width, config.height);
  if (config.transparent) make_transparent(record.window, record.view);
  gtk_container_add(GTK_CONTAINER(record.window), GTK_WIDGET(record.view));
  gtk_widget_show(GTK_WIDGET(record.view));
  // The page is loaded from the application's page origin followed by config.page, served by the
  // scheme registered on the context.
  webkit_web_view_load_uri(record.view, (std::string(kPageOrigin) + config.page).c_str());
  // The flag only ever becomes true, once a window allowed to use commands has a view; from then
  // on emit posts events.
  if (window_may_use_commands(record.label)) has_listening_page_ = true;
}

// True keeps the window open by stopping GTK's delete event; with no handler the window closes.
bool GtkShell::on_delete(WindowRecord& window) {
  if (!handlers_.on_window_event) return false;
  return handlers_.on_window_event(*this, window.label, WindowEvent::CloseRequested);
}

void GtkShell::forget_window(const std::string& label) {
  // extract keeps the record alive in node until this function returns, so the Destroyed handler
  // can still run while the label is already unknown to find.
  auto node = windows_.extract(label);
  if (node.empty()) return;
  // With the widget pointer cleared, the record's destructor neither disconnects from nor destroys
  // a widget GTK is already tearing down.
  node.mapped()->window = nullptr;  // GTK is destroying it already
  if (handlers_.on_window_event) handlers_.on_window_event(*this, label, WindowEvent::Destroyed);
  // Once GTK is done with the window and its view.
  if (node.mapped()->view != nullptr) main_queue_.post([this] { release_web_context_if_unused(); });
}

void GtkShell::drop_web_context() {
  if (web_context_ == nullptr) return;
  g_object_unref(static_cast<WebKitWebContext*>(web_context_));
  web_context_ = nullptr;
}

void GtkShell::release_web_context_if_unused() {
  if (web_context_ == nullptr) return;
  // Any window still holding a view keeps the context.
  for (const auto& [label, window] : windows_) {
    if (window->view != nullptr) return;
  }
  // The views are gone; this was the last reference, and WebKit ends the context's web
  // and network processes with it.
  drop_web_context();
#ifdef __GLIBC__
  // What the context freed stays with the allocator until asked for; by then WebKit has
  // let go of what it frees as its processes end.
  g_timeout_add_seconds(kTrimDelaySeconds, +[](gpointer) -> gboolean {
    // malloc_trim(0) hands free heap memory back to the system; G_SOURCE_REMOVE makes the timeout
    // fire only once.
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
#endif
}

void GtkShell::close_on_main(WindowRecord& window) {
  if (window.window == nullptr) return;
  if (gtk_widget_get_realized(window.window)) {
    gtk_window_close(GTK_WINDOW(window.window));  // the normal close path, events included
    return;
  }
  // GTK ignores a close request for a window that was never realised (one started
  // hidden); ask the handler ourselves and destroy the window unless it refuses.
  if (!on_delete(window)) gtk_widget_destroy(window.window);
}

bool GtkShell::on_navigation(const std::string& uri, bool new_window) {
  // True lets WebKit load the address, which happens only for one of the application's own pages
  // in the same view.
  if (!new_window && is_page_uri(uri)) return true;
  // Web and mail addresses are the user's to open; anything else (other schemes,
  // frames, our own pages in a new window) is simply refused.
  if (is_external_uri(uri)) {
    log::app().info("opening {} outside the application", uri);
    if (auto opened = open_url_on_main(uri); !opened) log::app().warn("could not open {}: {}", uri, opened.error());
  }
  return false;
}

void GtkShell::on_bridge_message(WindowRecord& window, const std::string& text, void* pending_reply) {
  // Ownership of the PendingReply from on_script_message becomes shared here; every copy of answer
  // holds one, and the record is deleted after the last copy goes, after the posted answer has
  // run.
  auto pending = std::shared_ptr<PendingReply>(static_cast<PendingReply*>(pending_reply), [](PendingReply* p) {
    delete p;
  });
  auto answer = [this, pending](const Reply& reply) {
    // The reply is encoded on whichever thread the command finished on, but handed to WebKit only
    // on the main thread.
    main_queue_.post([pending, text = encode_reply(reply)] { pending->answer(text); });
  };

  // The view's current address decides, not the message: a view that navigated away from the
  // application's pages, or a window without a view, is refused.
  const char* current = window.view != nullptr ? webkit_web_view_get_uri(window.view) : nullptr;
  if (current == nullptr || !is_page_uri(current)) {
    log::app().warn("bridge message from a page outside the application refused");
    return answer(Err{"this page may not use the bridge"});
  }
  auto message = parse_bridge_message(text);
  if (!message) return answer(Err{message.error()});
  switch (message.value().kind) {
    case BridgeMessage::Kind::Console:
      log::app().debug("[{} console.{}] {}", window.label, message.value().level, message.value().text);
      // Console messages are logged at debug level and answered with null.
      return answer(nlohmann::ordered_json(nullptr));
    case BridgeMessage::Kind::Close:
      // The page gets its null answer before the window goes; the posted close looks the label up
      // again, as the window may be gone by the time it runs.
      answer(nlohmann::ordered_json(nullptr));
      // Not while WebKit is still delivering this message from the window's view.
      main_queue_.post([this, label = window.label] {
        if (auto* target = find(label)) close_on_main(*target);
      });
      return;
    case BridgeMessage::Kind::Invoke:
      // Windows not allowed commands may still log and close, but any invoke is answered with an
      // error.
      if (!window_may_use_commands(window.label)) {
        return answer(Err{fmt::format("command {} is not allowed in window {}", message.value().name, window.label)});
      }
      // answer is the command table's reply function, so the result reaches the page on the main
      // thread whichever thread the command ended on.
      handlers_.commands->invoke(*this, message.value().name, std::move(message.value().args), window.label,
                                 answer);
      return;
  }
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // A page shown later asks for the whole state when it boots, so nothing is lost.
  if (!has_listening_page_) return;
  // The script is built once on the calling thread and evaluated on the main thread in each
  // eligible view; results are not awaited.
  main_queue_.post([this, script = event_dispatch_script(event, payload)] {
    for (auto& [label, window] : windows_) {
      // Notice windows may not listen; a window never shown has no page to reach.
      if (!window_may_use_commands(label) || window->view == nullptr) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
}

bool GtkShell::has_window(const std::string& label) {
  return on_main([this, label] { return find(label) != nullptr; });
}

std::vector<std::string> GtkShell::window_labels() {
  return on_main([this] {
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
  });
}

Status GtkShell::on_window(const std::string& label, std::function<void(WindowRecord&)> action) {
  return on_main([this, label, action = std::move(action)]() -> Status {
    auto* window = find(label);
    // A record whose widget is gone is reported like an unknown label.
    if (window == nullptr || window->window == nullptr) return missing_window(label);
    action(*window);
    return ok_status();
  });
}

Status GtkShell::show_window(const std::string& label) {
  return on_window(label, [this](WindowRecord& window) {
    ensure_view(window);
    gtk_widget_show(window.window);
  });
}

Status GtkShell::hide_window(const std::string& label) {
  return on_window(label, [](WindowRecord& window) { gtk_widget_hide(window.window); });
}

Status GtkShell::focus_window(const std::string& label) {
  return on_window(label, [this](WindowRecord& window) {
    ensure_view(window);
    gtk_window_present(GTK_WINDOW(window.window));
  });
}

Result<bool> GtkShell::is_window_visible(const std::string& label) {
  return on_main([this, label]() -> Result<bool> {
    auto* window = find(label);
    if (window == nullptr) return Err{fmt::format("no window labelled {}", label)};
    // This is GTK's visible flag, set by show and cleared by hide, not whether the window is on
    // screen.
    return static_cast<bool>(gtk_widget_get_visible(window->window));
  });
}

Status GtkShell::close_window(const std::string& label) {
  // Destroying directly skips the close-request handler that close_on_main consults; the destroy
  // signal then runs forget_window.
  return on_window(label, [](WindowRecord& window) { gtk_widget_destroy(window.window); });
}

Result<MonitorGeometry> GtkShell::primary_monitor() {
  return on_main([]() -> Result<MonitorGeometry> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return Err{"no display"};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Falls back to the first monitor when the display names no primary one.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return Err{"no monitor"};
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // GDK's integer scale factor is widened to double.
    return MonitorGeometry{area.x, area.y, area.width, area.height,
                           static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
  });
}

Status GtkShell::open_url(const std::string& url) {
  return on_main([this, url] { return open_url_on_main(url); });
}

Status GtkShell::open_url_on_main(const std::string& url) {
  // A configured opener replaces the desktop's default handler entirely.
  if (options_.url_opener) return options_.url_opener(url);
  {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return ok_status();
    // The launcher may fail without setting an error; the fallback text covers that case.
    std::string text = error != nullptr ? error->message : "the URL could not be opened";
    g_clear_error(&error);
    return Err{text};
  }
}

Status GtkShell::create_tray(TrayConfig config) {
  return on_main([this, config = std::move(config)]() mutable -> Status {
    // A tray without an icon of its own uses the window icon; assigning tray_ replaces any tray
    // made before.
    if (config.icon.empty()) config.icon = options_.window_icon;
    auto tray = SniTray::create(std::move(config));
    if (!tray) return Err{tray.error()};
    tray_ = std::move(tray.value());
    return ok_status();
  });
}

void GtkShell::set_accessory_activation_policy() {
#ifdef __APPLE__
  (void)on_main([] {
    // The value only gives on_main a result type; it is discarded.
    set_macos_accessory_policy();
    return true;
  });
#endif
  // Elsewhere the desktop has no Dock icon or global application menu to hide.
}

bool GtkShell::on_session_end(std::function<void()> hook) {
  return on_main([this, hook = std::move(hook)]() mutable {
    // The hook is kept only while the application exists; false otherwise, also as loop_ended's
    // answer once the loop has ended.
    if (application_ == nullptr) return false;
    session_end_hook_ = std::move(hook);
    return true;
  });
}

void GtkShell::request_exit(int code) {
  // Runs on the main thread; exit_code_ is set first, so run returns it after the Exit event
  // unless a handler changes it.
  main_queue_.post([this, code] {
    exit_code_ = code;
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::ExitRequested);
    if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
  });
}

void GtkShell::exit_now(int code) {
  // Loggers stay alive until the process is gone: other threads may still be logging.
  log::flush_all();
  // stdio buffers are flushed by hand because _exit runs no destructors or atexit handlers.
  std::fflush(nullptr);
  ::_exit(code);
}

// Posts without waiting; no result comes back to the caller.
void GtkShell::run_on_main(std::function<void()> work) { main_queue_.post(std::move(work)); }

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<WindowRecord*>(data);
  // jsc_value_to_string returns a newly allocated string or null; null is treated as empty text,
  // which parse_bridge_message then judges.
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  // The references on the reply and the script context keep both alive until PendingReply::answer,
  // which may run well after this handler returns.
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  window->shell->on_bridge_message(*window, message, pending);
  // TRUE tells WebKit the reply will be given, possibly later, through the kept reply object.
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowRecord*>(data);
  return window->shell->on_delete(*window) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WindowRecord*>(data);
  window->shell->forget_window(window->label);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto* window = static_cast<WindowRecord*>(data);
  const bool allowed = window->shell->on_navigation(uri != nullptr ? uri : "",
                                                    type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE: the decision has been made here, allowed or ignored.
  return TRUE;
}

}  // namespace
}  // namespace nw::shell::gtk
