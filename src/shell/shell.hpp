#pragma once
// The desktop shell as the rest of the application sees it: windows, events to pages,
// managed state, the tray, the URL opener and the exit request. Every method may be
// called from any thread; implementations marshal to their UI thread.

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace nw::net {
class Runtime;
}

namespace nw::shell {

struct WindowConfig {
  std::string label;
  std::string page;  // relative to the pages directory, may carry a query ("index.html?gate=1")
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> position;  // logical pixels; absent: centred
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool takes_focus = true;
  bool skip_taskbar = false;
  std::string init_script;  // runs before the page's own scripts
};

struct MonitorGeometry {
  int x = 0;
  int y = 0;
  int width = 0;   // logical pixels
  int height = 0;
  double scale_factor = 1.0;
};

enum class RunEvent { Ready, ExitRequested, Exit };
enum class WindowEvent { CloseRequested, Destroyed };

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::filesystem::path icon;  // PNG
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

inline constexpr std::string_view kStateMissing = "the application state is not ready yet";

class Shell {
 public:
  virtual ~Shell() = default;

  // Managed state: the first registration of a type wins; later ones are discarded.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }
  template <class T>
  Result<std::shared_ptr<T>> require_state() const {
    if (auto found = state<T>()) return found;
    return Err{std::string(kStateMissing)};
  }

  // Sends `{"payload": payload}` to the pages of every window that may listen.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  virtual bool has_window(const std::string& label) = 0;
  // The labels of every open window; empty once the event loop has ended.
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Result<bool> is_window_visible(const std::string& label) = 0;
  virtual Status create_window(const WindowConfig& config) = 0;
  virtual Status close_window(const std::string& label) = 0;

  virtual Result<MonitorGeometry> primary_monitor() = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status create_tray(TrayConfig config) = 0;
  // No Dock icon and no application menu; a no-op where the desktop has neither.
  virtual void set_accessory_activation_policy() = 0;

  // Calls `hook` on the main thread when the user session is ending (log out, restart,
  // shut down). False while the desktop cannot report that yet; ask again later.
  virtual bool on_session_end(std::function<void()> hook) = 0;

  // Leaves the event loop; the process then exits with `code`.
  virtual void request_exit(int code) = 0;
  // Ends the process at once, before anything else is set up.
  virtual void exit_now(int code) = 0;

  virtual void run_on_main(std::function<void()> work) = 0;
  virtual net::Runtime& runtime() = 0;

 protected:
  // For a shell's destructor: the managed state may hold I/O objects of the runner, so it
  // goes while the runner's io_context still exists (this base class outlives it).
  void release_states() {
    std::unordered_map<std::type_index, std::any> released;
    {
      std::lock_guard lock(state_mutex_);
      released.swap(states_);
    }
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace nw::shell
