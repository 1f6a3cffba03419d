#pragma once
// The shell on GtkApplication (single instance over D-Bus) and WebKitGTK web views.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <functional>
#include <vector>

#include "net/runtime.hpp"
#include "shell/command_table.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/shell.hpp"

struct _GtkWidget;

namespace nw::shell::gtk {

class SniTray;
struct WindowRecord;

struct ShellOptions {
  std::string application_id;
  bool single_instance = true;  // false: every process is its own primary (tests)
  std::filesystem::path pages_dir;
  std::filesystem::path window_icon;  // PNG; also the tray's default image
  WindowConfig main_window;
  // Opens addresses outside our pages; empty: the desktop's default handler.
  std::function<Status(const std::string& url)> url_opener;
};

// The application's callbacks, in the order they are registered.
struct ShellHandlers {
  std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> on_second_launch;
  // Returns true to refuse a close request.
  std::function<bool(Shell&, const std::string& label, WindowEvent)> on_window_event;
  std::function<Status(Shell&, const std::vector<std::string>& args)> setup;
  std::shared_ptr<const CommandTable> commands;
  std::function<void(Shell&, RunEvent)> on_run_event;
};

class GtkShell final : public Shell {
 public:
  static Result<std::unique_ptr<GtkShell>> build(ShellOptions options, ShellHandlers handlers);
  ~GtkShell() override;

  // Runs the event loop; returns the exit status.
  int run(int argc, char** argv);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Result<bool> is_window_visible(const std::string& label) override;
  Status create_window(const WindowConfig& config) override;
  Status close_window(const std::string& label) override;
  Result<MonitorGeometry> primary_monitor() override;
  Status open_url(const std::string& url) override;
  Status create_tray(TrayConfig config) override;
  void set_accessory_activation_policy() override;
  bool on_session_end(std::function<void()> hook) override;
  void request_exit(int code) override;
  void exit_now(int code) override;
  void run_on_main(std::function<void()> work) override;
  net::Runtime& runtime() override { return runtime_; }

  // Called by the GTK and WebKit signal handlers of a window, on the main thread.
  void on_bridge_message(WindowRecord& window, const std::string& text, void* pending_reply);
  bool on_delete(WindowRecord& window);
  void forget_window(const std::string& label);
  // Main-frame navigation stays inside our pages; anything else goes to the URL opener.
  bool on_navigation(const std::string& uri, bool new_window);

 private:
  GtkShell(ShellOptions options, ShellHandlers handlers);

  static int on_command_line(void* application, void* command_line, GtkShell* self);
  void first_launch(const std::vector<std::string>& args);
  Status create_window_on_main(const WindowConfig& config);
  // Creates the window's web view (and with the first one the web context, whose web and
  // network processes start with it) on demand.
  void ensure_view(WindowRecord& window);
  // Once no window has a view, drops the web context, so that its processes end, and
  // later hands the memory the allocator keeps back to the system.
  void release_web_context_if_unused();
  void drop_web_context();
  void close_on_main(WindowRecord& window);
  Status open_url_on_main(const std::string& url);
  WindowRecord* find(const std::string& label);
  // Runs `work` on the main thread and waits for its answer (see call_on_main).
  template <class Work>
  auto on_main(Work work) -> std::invoke_result_t<Work>;
  // Runs `action` on the labelled window on the main thread.
  Status on_window(const std::string& label, std::function<void(WindowRecord&)> action);

  ShellOptions options_;
  ShellHandlers handlers_;
  net::Runtime runtime_;
  void* application_ = nullptr;  // GtkApplication*
  std::map<std::string, std::unique_ptr<WindowRecord>> windows_;  // main thread only
  std::unique_ptr<SniTray> tray_;
  bool set_up_ = false;
  // WebKitWebContext*, ours while any window has a view (main thread only). Not WebKit's
  // default context, which lives, with its network process, as long as the program.
  void* web_context_ = nullptr;
  // Set once a page that may hear events exists: until then an event has nobody to
  // reach, and a hidden application does not wake the main thread for it.
  std::atomic<bool> has_listening_page_{false};
  std::atomic<int> exit_code_{0};
  std::function<void()> session_end_hook_;  // main thread only
  MainThreadQueue main_queue_;
};

}  // namespace nw::shell::gtk
