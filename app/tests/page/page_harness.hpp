// The real page in the real shell window, under a private Xvfb, with a
// scripted backend: commands answer from a table, events are pushed through
// the shell's own event sink, and the DOM is read back through the web view.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

namespace tolvo::test {

using nlohmann::json;
using namespace std::chrono_literals;

// Sets up the environment for GTK on the private display; empty when ready,
// else why the window tests cannot run here.
inline std::string prepare_display() {
  static const std::string why = [] {
    const XServer& x = shared_xvfb();
    if (x.display.empty()) {
      return x.why;
    }
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus, no session bus, no desktop settings: nothing
    // outside the test process and its X server is reached.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvo-test-bus", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    const Status gtk = shell::init_gtk();
    return gtk.ok() ? std::string() : "GTK cannot start on " + x.display + ": " + gtk.error();
  }();
  return why;
}

// Runs the main loop until pred holds or the bound runs out.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A short tick wakes the loop so that pred is checked even when idle.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = pred();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = pred();
  }
  g_source_remove(tick);
  return held;
}

// Lets the loop run for a while (for checking that something does not happen).
inline void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s);
}

struct Call {
  std::string name;
  json args;
};

// The scripted backend. Each command answers from its responder; a command
// without one answers null. A command marked deferred keeps its answer until
// release() is called.
class FakeBackend {
 public:
  using Responder = std::function<Result<std::string>(const json& args)>;

  json boards = json::array();

  void respond(const std::string& name, Responder r) { responders_[name] = std::move(r); }
  void fail(const std::string& name, const std::string& text) {
    respond(name, [text](const json&) -> Result<std::string> { return Error{text}; });
  }
  void answer_json(const std::string& name, json value) {
    respond(name, [value](const json&) -> Result<std::string> { return value.dump(); });
  }
  void defer(const std::string& name) { deferred_[name] = true; }
  // Answers every held call, from a worker thread of the task runtime.
  void release(const AppHandle& app) {
    std::vector<std::pair<commands::Answer, Result<std::string>>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      deferred_.clear();
    }
    for (auto& [answer, result] : held) {
      boost::asio::post(app.executor, [answer = answer, result = result] { answer(result); });
    }
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<json> args_of(const std::string& name) const {
    std::vector<json> out;
    for (const auto& c : calls()) {
      if (c.name == name) {
        out.push_back(c.args);
      }
    }
    return out;
  }
  std::size_t calls_of(const std::string& name) const { return args_of(name).size(); }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  shell::CommandHandler handler() {
    return [this](const AppHandle& app, std::string_view name, const json& args,
                  commands::Answer answer) { return handle(app, std::string(name), args, answer); };
  }

  // Another handler behind the backend: calls are recorded, then handed on.
  shell::CommandHandler recording(shell::CommandHandler next) {
    return [this, next](const AppHandle& app, std::string_view name, const json& args,
                        commands::Answer answer) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(name), args});
      }
      return next(app, name, args, std::move(answer));
    };
  }

 private:
  commands::Dispatch handle(const AppHandle& app, const std::string& name, const json& args,
                            const commands::Answer& answer) {
    static const std::vector<std::string> known = {
        "list_boards",          "rescan_network", "open_board_url",    "open_external_url",
        "copy_to_clipboard",    "start_update",   "start_all_updates", "fetch_latest_release",
        "get_discovery_health", "cancel_queued",  "retry_failed",      "get_session_log",
        "get_board_details",    "add_board_by_ip"};
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return commands::Dispatch::unknown_command;
    }
    Result<std::string> result = std::string("null");
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({name, args});
    }
    if (const auto it = responders_.find(name); it != responders_.end()) {
      result = it->second(args);
    } else if (name == "list_boards") {
      result = boards.dump();
    }
    std::lock_guard lock(mutex_);
    if (deferred_[name]) {
      held_.emplace_back(answer, std::move(result));
      return commands::Dispatch::handled;
    }
    if (name == "list_boards" || name == "rescan_network" || name == "copy_to_clipboard" ||
        name == "get_discovery_health" || name == "get_session_log" ||
        name == "get_board_details") {
      answer(std::move(result));  // main-thread commands answer at once
    } else {
      boost::asio::post(app.executor, [answer, result] { answer(result); });
    }
    return commands::Dispatch::handled;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Responder> responders_;
  std::map<std::string, bool> deferred_;
  std::vector<std::pair<commands::Answer, Result<std::string>>> held_;
  std::vector<Call> calls_;
};

// Records the addresses the page asks the URL-opening service to open.
class RecordingOpener : public commands::UrlOpener {
 public:
  Status open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return Ok{};
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Installed after the shell's scripts: keeps console errors for the test, and
// counts alert() calls (a board name must never run script).
inline const char* const kConsoleTrap = R"JS(
  window.__consoleErrors = [];
  window.__alerts = 0;
  const originalError = console.error.bind(console);
  console.error = (...args) => {
    window.__consoleErrors.push(args.map((a) => String(a)).join(" "));
    originalError(...args);
  };
  window.alert = () => { window.__alerts++; };
)JS";

// A test-only hook: the page's 20-second version check runs after
// window.__versionCheckDelayMs instead; every requested delay is recorded.
inline const char* const kShortVersionCheck = R"JS(
  window.__timeouts = [];
  window.__versionCheckDelayMs = 150;
  const originalSetTimeout = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    window.__timeouts.push(ms);
    return originalSetTimeout(fn, ms === 20000 ? window.__versionCheckDelayMs : ms, ...rest);
  };
)JS";

class PageHarness {
 public:
  FakeBackend backend;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  // Empty when the page is up, else why it cannot run here.
  // early runs once the shell is made, before its page has loaded.
  std::string start(std::vector<std::string> scripts = {kConsoleTrap},
                    shell::CommandHandler handler = nullptr,
                    const std::function<void(const AppHandle&)>& early = {}) {
    if (std::string why = prepare_display(); !why.empty()) {
      return why;
    }
    auto config = shell::build_config();
    if (!config.ok()) {
      return "no configuration: " + config.error();
    }
    shell::ShellOptions options;
    options.handler = handler ? backend.recording(std::move(handler)) : backend.handler();
    options.opener = opener;
    // The page is driven at the program's own pace.
    options.app.schedule = std::make_shared<const Schedule>();
    options.extra_user_scripts = std::move(scripts);
    auto created = shell::Shell::create(config.value(), std::move(options));
    if (!created.ok()) {
      return "no shell: " + created.error();
    }
    shell_ = std::move(created.value());
    if (early) {
      early(shell_->app());
    }
    if (!wait_ready()) {
      return {};  // the test's own checks report what went wrong
    }
    return {};
  }

  // The page has loaded and run its start-up (its first "list_boards").
  bool wait_ready(std::size_t list_calls = 1) {
    return pump_until([&] { return backend.calls_of("list_boards") >= list_calls; }, 20s);
  }

  void reload() {
    backend.clear_calls();
    webkit_web_view_reload(view());
    wait_ready();
  }

  [[nodiscard]] WebKitWebView* view() const { return shell_->web_view(); }
  [[nodiscard]] const AppHandle& app() const { return shell_->app(); }
  [[nodiscard]] shell::Shell& shell() const { return *shell_; }

  // Runs body as an async function in the page and returns its value as JSON
  // (undefined as null). A script error comes back as {"__error": text}.
  json eval(const std::string& body) {
    const std::string wrapped = "const __v = await (async () => {" + body +
                                "})(); return JSON.stringify(__v === undefined ? null : __v);";
    struct Outcome {
      bool done = false;
      std::string text;
      std::string error;
    };
    // The answer may come after the wait gave up: the callback then still has
    // its own reference to write into.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Outcome>> held(
              static_cast<std::shared_ptr<Outcome>*>(data));
          Outcome* o = held->get();
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            g_autofree gchar* text = jsc_value_to_string(value);
            o->text = text != nullptr ? text : "null";
          } else {
            o->error = error != nullptr ? error->message : "unknown error";
          }
          o->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!pump_until([&] { return outcome->done; }, 10s)) {
      return json{{"__error", "no answer from the page"}};
    }
    if (!outcome->error.empty()) {
      return json{{"__error", outcome->error}};
    }
    return json::parse(outcome->text, nullptr, false);
  }

  // Waits until the expression is truthy in the page.
  bool wait_js(const std::string& expression, std::chrono::milliseconds bound = 5s) {
    return pump_until([&] { return eval("return !!(" + expression + ");") == json(true); }, bound);
  }

  void emit(std::string_view event, const json& payload) { app().emit(event, payload.dump()); }

  // Saves what the window shows to build/<preset>/artifacts/<name>.png.
  std::string snapshot(const std::string& name) {
    const std::string dir = std::string(TOLVO_BINARY_DIR) + "/artifacts";
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name + ".png";
    struct Outcome {
      bool done = false;
      cairo_surface_t* surface = nullptr;
      ~Outcome() {
        if (surface != nullptr) {
          cairo_surface_destroy(surface);
        }
      }
    };
    // As in eval: a late answer writes into an outcome that is still there.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Outcome>> held(
              static_cast<std::shared_ptr<Outcome>*>(data));
          Outcome* o = held->get();
          o->surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          o->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    pump_until([&] { return outcome->done; }, 10s);
    if (outcome->surface == nullptr) {
      return {};
    }
    const bool ok =
        cairo_surface_write_to_png(outcome->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    return ok ? path : std::string();
  }

 private:
  std::unique_ptr<shell::Shell> shell_;
};

// A test with the real page up in the shell window before each case; skipped
// where no display can be had.
class PageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = page.start(scripts()); !why.empty()) {
      GTEST_SKIP() << "the page needs a display: " << why;
    }
    ASSERT_EQ(page.backend.calls_of("list_boards"), 1U) << "the page did not start";
  }
  // Installed after the shell's own scripts.
  virtual std::vector<std::string> scripts() { return {kConsoleTrap}; }

  PageHarness page;
};

// Gives the window the keyboard focus, as a window manager would when the user
// picks it (Xvfb has none).
inline void focus_window(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  g_autoptr(GdkEvent) event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gdk));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
  gtk_main_do_event(event);
}

// A page fixture whose window has the keyboard focus, as after the user
// picked it.
class FocusedPageFixture : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    focus_window(page.shell().window());
    ASSERT_TRUE(page.wait_js("document.hasFocus()")) << "the page did not take the focus";
  }
};

// One key pressed and released on the window, through GTK's own event path:
// the window's accelerators first, then the focused widget (the web view).
inline void press_key(GtkWindow* window, guint keyval, GdkModifierType mods = GdkModifierType(0)) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_window_get_display(gdk);
  g_autofree GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    g_autoptr(GdkEvent) event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gdk));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = n > 0 ? guint16(keys[0].keycode) : 0;
    event->key.group = n > 0 ? guint8(keys[0].group) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
  }
}

// A complete board record as the backend sends it, with fields overridden.
inline json board(json overrides = json::object()) {
  json b = {{"id", "001a2b3c4d5e"},        {"hostname", "lab-1"},
            {"board_type", "Gorlen X2"},   {"ip", "10.0.0.21"},
            {"uptime", "5 hours"},         {"uptime_seconds", 18000},
            {"firmware_version", "2.4.0"}, {"update_available", false},
            {"update_label", ""},          {"available_firmware", nullptr},
            {"is_system_update", false},   {"update_state", nullptr},
            {"update_progress", nullptr},  {"frame_rate", 29.97},
            {"receiving_data", true},      {"enrichment_status", "ok"}};
  for (const auto& [key, value] : overrides.items()) {
    b[key] = value;
  }
  return b;
}

// base with the fields of overrides replaced.
inline json with(json base, const json& overrides) {
  for (const auto& [key, value] : overrides.items()) {
    base[key] = value;
  }
  return base;
}

// The seven boards of the demo lab, as the backend lists them once read.
inline json demo_boards() {
  return json::array({
      board({{"hostname", "camera-feed"},
             {"ip", "10.77.1.14"},
             {"firmware_version", "2.5.0"},
             {"uptime", "2 days"},
             {"frame_rate", 29.97},
             {"receiving_data", true}}),
      board({{"hostname", "lobby-mdns"},
             {"ip", "10.77.1.15"},
             {"board_type", "Gorlen X1"},
             {"firmware_version", "2.5.0"},
             {"uptime", "2 hours"},
             {"frame_rate", 25},
             {"receiving_data", true}}),
      board({{"hostname", "new-board"},
             {"ip", "10.77.1.12"},
             {"board_type", "Gorlen X1"},
             {"firmware_version", "factory"},
             {"uptime", "2 minutes"},
             {"frame_rate", 0},
             {"receiving_data", false}}),
      board({{"hostname", "rack-silent"},
             {"ip", "10.77.1.13"},
             {"firmware_version", "2.3.1"},
             {"uptime", nullptr},
             {"frame_rate", nullptr},
             {"receiving_data", nullptr},
             {"enrichment_status", "failed"}}),
      board({{"hostname", "studio-left"},
             {"ip", "10.77.1.10"},
             {"uptime", "1 day"},
             {"frame_rate", 0},
             {"receiving_data", false},
             {"update_available", true},
             {"update_label", "Update to 2.5.0"},
             {"available_firmware", "2.5.0"}}),
      board({{"hostname", "studio-right"},
             {"ip", "10.77.1.11"},
             {"firmware_version", "2.5.0"},
             {"uptime", "1 hour"},
             {"frame_rate", 0},
             {"receiving_data", false},
             {"update_available", true},
             {"update_label", "System update"},
             {"is_system_update", true}}),
      board({{"hostname", "switch-port-7"},
             {"ip", "10.77.1.16"},
             {"board_type", "Gorlen X1"},
             {"firmware_version", "2.5.0"},
             {"uptime", "10 hours"},
             {"frame_rate", 0},
             {"receiving_data", false}}),
  });
}

}  // namespace tolvo::test
