/*
 * Finds a page call by name in a fixed table and runs it, either at once on the calling thread or
 * as a coroutine on the app's executor. Handlers take their arguments out of the JSON with shared
 * helpers, which return an error when one is missing or of the wrong type, then pass the work to
 * the registry, the discovery loop, or the update and release code. Replies go back through an
 * Answer as JSON text or an error. For coroutines that Answer is wrapped, so that only the first
 * reply gets through and an exception still yields one.
 */
#include "commands.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board/address.hpp"
#include "board/json.hpp"
#include "board/text.hpp"
#include "board_details.hpp"
#include "discovery/by_address.hpp"
#include "discovery/gorlen_network/probe_queue.hpp"
#include "discovery/scan.hpp"
#include "discovery/signals.hpp"
#include "net/asio.hpp"
#include "release.hpp"
#include "update/start.hpp"

namespace tolvo::commands {

using asio::awaitable;
using nlohmann::json;

namespace {

// Replies are JSON text, so a command with nothing to return answers with this rather than an
// empty string.
constexpr const char* kNull = "null";

// For example, "ip", "start_update" and "missing required key" give: invalid args `ip` for command
// `start_update`: missing required key.
Error arg_error(std::string_view arg, std::string_view command, std::string_view why) {
  return Error{"invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
               "`: " + std::string(why)};
}

// The named member of the call's argument object, or the shell's argument error.
Result<const json*> member(const json& args, std::string_view command, std::string_view arg) {
  // Arguments that are null or an array are reported just like an object that lacks the key.
  if (!args.is_object()) {
    return arg_error(arg, command, "missing required key");
  }
  auto it = args.find(arg);
  if (it == args.end()) {
    return arg_error(arg, command, "missing required key");
  }
  // Points into args, so it is valid only while args lives unchanged; the helpers below copy the
  // value out before they return.
  return &*it;
}

// Converts nothing: the number 5 fails with "invalid type: number, expected a string". An empty
// string passes, and callers that refuse it use trimmed_text_arg.
Result<std::string> string_arg(const json& args, std::string_view command, std::string_view arg) {
  auto m = member(args, command, arg);
  if (!m) {
    return Error{m.error()};
  }
  const json& v = **m;
  if (!v.is_string()) {
    return arg_error(arg, command,
                     "invalid type: " + std::string(v.type_name()) + ", expected a string");
  }
  return v.get<std::string>();
}

// A text argument without its surrounding white space; when nothing is left,
// the error is `when_empty`.
Result<std::string> trimmed_text_arg(const json& args, std::string_view command,
                                     std::string_view arg, const char* when_empty) {
  auto text = string_arg(args, command, arg);
  if (!text) {
    return text;
  }
  std::string trimmed = board::trim_unicode_space(*text);
  // Tested after trimming, so a text of spaces alone fails like an empty one.
  if (trimmed.empty()) {
    return Error{when_empty};
  }
  return trimmed;
}

// All or nothing: one item that is not a string, as in ["a", 5], fails the whole call before any
// work starts. An empty array gives an empty list, not an error.
Result<std::vector<std::string>> string_list_arg(const json& args, std::string_view command,
                                                 std::string_view arg) {
  auto m = member(args, command, arg);
  if (!m) {
    return Error{m.error()};
  }
  const json& v = **m;
  if (!v.is_array()) {
    return arg_error(arg, command,
                     "invalid type: " + std::string(v.type_name()) + ", expected a sequence");
  }
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) {
      return arg_error(arg, command,
                       "invalid type: " + std::string(item.type_name()) + ", expected a string");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

void answer_status(const Answer& answer, const Status& status) {
  if (status) {
    answer(std::string(kNull));
  } else {
    answer(Error{status.error()});
  }
}

Status open_url(const CommandContext& ctx, const std::string& url) {
  if (!ctx.opener) {
    return Error{std::string(kNoUrlOpener)};
  }
  return ctx.opener->open(url);
}

// ---- main-thread commands ---------------------------------------------------

void list_boards(const CommandContext& ctx, const json&, const Answer& answer) {
  // Without a registry the page still gets a valid, empty list.
  if (!ctx.registry) {
    answer(std::string("[]"));
    return;
  }
  answer(*ctx.registry->boards_json());
}

// Beside the board commands: which discovery source is off, and why.
void get_discovery_health(const CommandContext& ctx, const json&, const Answer& answer) {
  // A default SourceHealth stands in when there is none, so the reply comes from the same to_json
  // either way.
  answer(ctx.app.health ? ctx.app.health->to_json() : SourceHealth().to_json());
}

// Answers once the request is handed to the loop; it does not wait for boards to be found.
void rescan_network(const CommandContext& ctx, const json&, const Answer& answer) {
  ctx.app.log_session("Rescan");
  discovery::rescan_network(ctx.loop);
  answer(std::string(kNull));
}

void copy_to_clipboard(const CommandContext& ctx, const json& args, const Answer& answer) {
  auto text = string_arg(args, "copy_to_clipboard", "text");
  if (!text) {
    answer(Error{text.error()});
    return;
  }
  // Comes after the argument check, so a malformed call reports its argument even where there is
  // no clipboard.
  if (!ctx.clipboard) {
    answer(Error{"No clipboard available"});
    return;
  }
  // Exactly as received: no trimming.
  answer_status(answer, ctx.clipboard->set_text(*text));
}

void get_session_log(const CommandContext& ctx, const json&, const Answer& answer) {
  answer(ctx.app.session_log ? ctx.app.session_log->to_json() : std::string("[]"));
}

// The board under the key the page knows it by (its id, or its address when
// it has none).
void get_board_details(const CommandContext& ctx, const json& args, const Answer& answer) {
  auto key = string_arg(args, "get_board_details", "id");
  if (!key) {
    answer(Error{key.error()});
    return;
  }
  auto entry = ctx.registry ? ctx.registry->entry(*key) : std::nullopt;
  // The address is tried only when the first lookup found nothing, so a match there wins over one
  // by address.
  if (!entry && ctx.registry) {
    entry = ctx.registry->entry_at(*key);
  }
  if (!entry) {
    answer(Error{"No such board"});
    return;
  }
  // Looked up by the address in the entry, not by the key, which may be an id.
  const auto trail = ctx.app.trail ? ctx.app.trail->at(entry->board.ip) : std::nullopt;
  answer(board_details_json(*key, *entry, trail, registry::Clock::now(), unix_ms_now()));
}

// ---- task commands ----------------------------------------------------------

awaitable<void> open_board_url_task(CommandContext ctx, json args, Answer answer) {
  // Like the other tasks, this one holds ctx and args by value: its body may run after
  // handle_command has returned and the caller's references are gone.
  auto text = string_arg(args, "open_board_url", "ip");
  if (!text) {
    answer(Error{text.error()});
    co_return;
  }
  // The address comes from the board: it must be one a board may have, and
  // nothing that picks another host or path.
  const auto ip = board::board_address(*text, ctx.app.targets.board_addresses);
  if (!ip) {
    answer(Error{ip.error()});
    co_return;
  }
  // Built from the checked address, not from the text received, with the path fixed to "/".
  answer_status(answer, open_url(ctx, board::url(*ip, ctx.app.targets.board_port, "/")));
}

awaitable<void> open_external_url_task(CommandContext ctx, json args, Answer answer) {
  auto url = trimmed_text_arg(args, "open_external_url", "url", "No URL");
  if (!url) {
    answer(Error{url.error()});
    co_return;
  }
  const std::string& trimmed = *url;
  // The text checked is the very text opened, already trimmed; checking one form and opening
  // another would defeat the scheme list.
  if (!is_allowed_external_url(trimmed)) {
    answer(Error{std::string(kExternalUrlRefused)});
    co_return;
  }
  answer_status(answer, open_url(ctx, trimmed));
}

awaitable<void> start_update_task(CommandContext ctx, json args, Answer answer) {
  auto ip = string_arg(args, "start_update", "ip");
  if (!ip) {
    answer(Error{ip.error()});
    co_return;
  }
  // Only the argument's type has been checked here; the text goes on to the update code as
  // received.
  answer_status(answer, update::start_board_update(ctx.app, ctx.registry, *ip));
}

awaitable<void> start_all_updates_task(CommandContext ctx, json args, Answer answer) {
  auto ips = string_list_arg(args, "start_all_updates", "ips");
  if (!ips) {
    answer(Error{ips.error()});
    co_return;
  }
  auto started = update::start_all_board_updates(ctx.app, ctx.registry, *ips);
  // An error here refuses the request as a whole; otherwise the result goes to the page as JSON.
  if (!started) {
    answer(Error{started.error()});
    co_return;
  }
  answer(json(*started).dump());
}

awaitable<void> cancel_queued_task(CommandContext ctx, json args, Answer answer) {
  auto ips = string_list_arg(args, "cancel_queued", "ips");
  if (!ips) {
    answer(Error{ips.error()});
    co_return;
  }
  answer(json(update::cancel_queued_updates(ctx.app, ctx.registry, *ips)).dump());
  co_return;
}

awaitable<void> retry_failed_task(CommandContext ctx, json, Answer answer) {
  answer(json(update::retry_failed_updates(ctx.app, ctx.registry)).dump());
  // The only coroutine keyword in this body: without it the function would be an ordinary one that
  // returns no awaitable.
  co_return;
}

awaitable<void> add_board_by_ip_task(CommandContext ctx, json args, Answer answer) {
  auto ip = string_arg(args, "add_board_by_ip", "ip");
  if (!ip) {
    answer(Error{ip.error()});
    co_return;
  }
  // The task is suspended here while the board is read, so the page's answer can come much later
  // than the call. A missing registry needs no test here, as add_board_by_address turns it into an
  // error.
  auto key = co_await discovery::add_board_by_address(ctx.app, ctx.registry, *ip);
  if (!key) {
    answer(Error{key.error()});
    co_return;
  }
  // Dumped as JSON, so the key arrives quoted and escaped.
  answer(json(*key).dump());
}

awaitable<void> fetch_latest_release_task(CommandContext ctx, json, Answer answer) {
  auto latest =
      co_await release::fetch_latest_release(release::default_release_source(ctx.app.timing()));
  // Logged before the error branch, so that both outcomes leave a line in the session log.
  ctx.app.log_session(latest ? "Release check: latest release " + latest->version
                             : "Release check failed");
  if (!latest) {
    answer(Error{latest.error()});
    co_return;
  }
  answer(release::to_json_text(*latest));
}

using TaskCommand = awaitable<void> (*)(CommandContext, json, Answer);

// Answers at most once; what the task leaves unanswered (an operation that
// threw) is answered with an error, so the page's call never hangs.
struct OnceAnswer {
  // Guards done, as the task's own reply and the completion handler's may come from different
  // threads.
  std::mutex mutex;
  bool done = false;
  Answer answer;

  void operator()(Result<std::string> reply) {
    {
      std::lock_guard lock(mutex);
      // The first caller swaps false for true and goes on; a later one gets true back and its
      // reply is dropped.
      if (std::exchange(done, true)) {
        return;
      }
    }
    // Called with the lock released, so an answer that leads back here cannot deadlock. Only the
    // one caller that got past the test reaches it.
    answer(std::move(reply));
  }
};

// The task's Answer and the completion handler share one OnceAnswer, kept alive by whichever lasts
// longer. The real answer is stored before either of them exists, so neither can find it empty.
void spawn_command(const CommandContext& ctx, TaskCommand command, const json& args,
                   Answer answer) {
  auto once = std::make_shared<OnceAnswer>();
  once->answer = std::move(answer);
  Answer task_answer = [once](Result<std::string> reply) { (*once)(std::move(reply)); };
  // Calling command only creates the coroutine; its body runs on the executor.
  asio::co_spawn(ctx.app.executor, command(ctx, args, std::move(task_answer)),
                 [once](std::exception_ptr error) {
                   // Null when the task ran to its end. If the task had already replied before it
                   // threw, this second reply is dropped.
                   if (error) {
                     (*once)(Error{"Command failed unexpectedly"});
                   }
                 });
}

// A command that has answered when it returns; run on the main thread.
using MainThreadCommand = void (*)(const CommandContext&, const json& args, const Answer&);

// The handler's signature picks the variant's alternative, and with it how the command runs, so an
// entry needs no separate flag.
struct Command {
  std::string_view name;
  std::variant<MainThreadCommand, TaskCommand> run;
};

// Every command of the page, by its exact name.
constexpr Command kCommands[] = {
    {"list_boards", list_boards},
    {"get_discovery_health", get_discovery_health},
    {"rescan_network", rescan_network},
    {"copy_to_clipboard", copy_to_clipboard},
    {"open_board_url", open_board_url_task},
    {"open_external_url", open_external_url_task},
    {"start_update", start_update_task},
    {"start_all_updates", start_all_updates_task},
    {"cancel_queued", cancel_queued_task},
    {"retry_failed", retry_failed_task},
    {"fetch_latest_release", fetch_latest_release_task},
    {"get_session_log", get_session_log},
    {"get_board_details", get_board_details},
    {"add_board_by_ip", add_board_by_ip_task},
};

}  // namespace

bool is_allowed_external_url(std::string_view url) {
  // Only a URI as RFC 3986 has it: its scheme is then letters, digits, "+",
  // "-" and "." after a letter, compared without case.
  const auto parsed = boost::urls::parse_uri(url);
  // Text without a scheme, such as a bare host name or a relative path, does not parse as a URI
  // and is refused here.
  if (!parsed) {
    return false;
  }
  // The scheme comes without its colon, which is how kExternalUrlSchemes spells them.
  std::string scheme(parsed->scheme());
  // Lowers ASCII letters only, whatever the locale: 'H' is 72 - 65 + 97 = 104, 'h', so "HTTPS"
  // matches "https".
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::find(kExternalUrlSchemes.begin(), kExternalUrlSchemes.end(), scheme) !=
         kExternalUrlSchemes.end();
}

Dispatch handle_command(const CommandContext& ctx, std::string_view name, const json& args,
                        Answer answer) {
  const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [name](const Command& c) { return c.name == name; });
  // The answer has not been called in this case; the caller has to reject the call itself, for
  // which unknown_command_text gives the wording.
  if (command == std::end(kCommands)) {
    return Dispatch::unknown_command;
  }
  // A main-thread handler only borrows the answer, as it is done with it on return; a task takes
  // it over.
  if (const auto* now = std::get_if<MainThreadCommand>(&command->run)) {
    (*now)(ctx, args, answer);
  } else {
    spawn_command(ctx, std::get<TaskCommand>(command->run), args, std::move(answer));
  }
  return Dispatch::handled;
}

std::string unknown_command_text(std::string_view name) {
  return "Unknown command: " + std::string(name);
}

}  // namespace tolvo::commands
