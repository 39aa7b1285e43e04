// The web-view shell: the compiled-in configuration, the one window with its
// web view, the command bridge into the backend and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "commands.hpp"
#include "result.hpp"
#include "shell/task_runtime.hpp"

typedef struct _GResource GResource;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvo::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path of the page inside the embedded files
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  WindowConfig window;
  GResource* page = nullptr;            // the embedded page files; static
  std::vector<std::string> icon_paths;  // window icons, resource paths
};

// The compiled-in configuration, checked against what is embedded.
[[nodiscard]] Result<ShellConfig> build_config();

// Initialises GTK; the calling thread becomes the main thread.
[[nodiscard]] Status init_gtk();

// Every command call of the page goes here, on the main thread. unknown_command
// makes the shell reject the call with a text naming the command.
using CommandHandler =
    std::function<commands::Dispatch(const AppHandle& app, std::string_view name,
                                     const nlohmann::json& args, commands::Answer answer)>;

using SetupStep = std::function<void(const AppHandle& app)>;

struct ShellOptions {
  CommandHandler handler;
  // The URL-opening service behind the page's opener interface and new-window links.
  std::shared_ptr<commands::UrlOpener> opener;
  // Started by the shell when empty.
  std::shared_ptr<TaskRuntime> runtime;
  // Runs the HTTP exchanges of board reads; started by the shell when empty.
  std::shared_ptr<TaskRuntime> board_requests;
  // The handle the backend gets; the shell fills in its event sink and executor.
  AppHandle app;
  // Further scripts injected at document start after the shell's own (tests).
  std::vector<std::string> extra_user_scripts;
};

class Shell {
 public:
  // Creates the window and starts loading the page. GTK must be initialised.
  [[nodiscard]] static Result<std::unique_ptr<Shell>> create(const ShellConfig& config,
                                                             ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  [[nodiscard]] const AppHandle& app() const;
  // Null once the window is gone.
  [[nodiscard]] GtkWindow* window() const;
  [[nodiscard]] WebKitWebView* web_view() const;

  // Runs setup once when the loop is ready, then the loop until the window closes.
  void run(SetupStep setup);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::shell
