// The command bridge between the page and the backend: the scripts the page
// gets at document start, the message format of a call and the answer that
// travels back.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "util/result.hpp"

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

}  // namespace tolvo::shell
