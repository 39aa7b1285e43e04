// The command and event bridge between the page and the backend: the scripts
// the page gets at document start, the message format of a call, the answer
// that travels back, and the event sink that pushes into the page.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "commands.hpp"
#include "event_delivery.hpp"
#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace tolvo::shell {

// Script message channels: the program's commands, and the shell's own
// facilities (version query, URL opening).
inline constexpr const char* kCommandChannel = "tolvo";
inline constexpr const char* kShellChannel = "tolvo_shell";

// The shell's script interface, window.__TOLVO__: invoke(cmd, args) -> Promise
// of the JSON result (rejected with the error text); listen(event, cb) ->
// Promise of an unlisten function; getVersion() -> Promise of the version.
// The source of js/bridge.js, as embedded.
[[nodiscard]] Result<std::string> bridge_script();

// The URL-opening service's interface, window.__TOLVO_OPENER__, and its link
// handling: a plain primary click on a link that asks for a new window and uses
// a scheme of commands::kExternalUrlSchemes opens in the default browser,
// unless the page has already cancelled the click. The source of js/opener.js,
// called with that scheme list.
[[nodiscard]] Result<std::string> opener_script();

// The body run for every pushed event; name and payload arrive as arguments.
[[nodiscard]] std::string_view event_dispatch_body();

struct CommandCall {
  std::string name;
  nlohmann::json args;
};

// A call as the page sends it: {"cmd": name, "args": object}. Absent or null
// args are an empty object.
[[nodiscard]] Result<CommandCall> parse_command_message(std::string_view text);

// What travels back: the JSON text of [true, result] — the command's JSON
// result text embedded as it is, null when empty — or [false, error_text].
[[nodiscard]] std::string reply_ok(std::string_view json_text);
[[nodiscard]] std::string reply_error(std::string_view text);

// Answers one WebKit reply exactly once, from any thread: the reply is finished
// on the main thread. A reply dropped without an answer is rejected.
[[nodiscard]] commands::Answer make_answer(WebKitScriptMessageReply* reply, JSCContext* context,
                                           std::string command);

// The web view that events go to; cleared when the view goes away. Main thread only.
struct ViewSlot {
  WebKitWebView* view = nullptr;
};

// Pushes events into the page of the slot's view. emit and push may be called
// from any thread; the push itself happens on the main thread and its failures
// are ignored. Delivery follows EventDelivery: order kept, only the latest
// snapshot handed over, its text made then, one snapshot at a time in the page.
// A push counts in the backlog from emit until the page's listeners have run
// (or the push was dropped or replaced).
class WebViewEventSink : public EventSink {
 public:
  WebViewEventSink(std::shared_ptr<ViewSlot> slot, std::chrono::milliseconds list_spacing);
  void emit(std::string_view event, std::string json) override;
  void push(Push p) override;
  [[nodiscard]] std::size_t backlog() const override;

 private:
  std::shared_ptr<EventDelivery> delivery_;
};

}  // namespace tolvo::shell
