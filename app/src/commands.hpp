// The command table: dispatch by exact name, argument extraction, main-thread
// versus task commands. No GTK here: the shell hands calls in and answers out.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "discovery/loop_io.hpp"
#include "registry/registry.hpp"
#include "result.hpp"

namespace tolvo::commands {

// The desktop's URL-opening service. May be called from any thread.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open(const std::string& url) = 0;
};

// The system clipboard. Called on the main thread only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status set_text(const std::string& text) = 0;
};

// Answers a call exactly once: ok with JSON text, or an error text. The shell's
// implementation marshals to the main thread itself.
using Answer = std::function<void(Result<std::string> json)>;

struct CommandContext {
  AppHandle app;
  registry::SharedRegistry registry;
  // Reach the discovery loop; unconnected ones report it as gone.
  discovery::Senders loop;
  std::shared_ptr<UrlOpener> opener;
  std::shared_ptr<Clipboard> clipboard;
};

enum class Dispatch { handled, unknown_command };

// Called on the main thread for every command call of the page. Main-thread
// commands have answered when it returns; task commands answer later.
Dispatch handle_command(const CommandContext& ctx, std::string_view name,
                        const nlohmann::json& args, Answer answer);

// The schemes of the addresses handed to the desktop, by "open_external_url"
// and by the shell's URL-opening service alike: any other scheme (file,
// javascript, a custom handler) could run or reveal something on this machine.
inline constexpr std::array<std::string_view, 4> kExternalUrlSchemes = {"http", "https", "mailto",
                                                                        "tel"};

// The refusal of an address whose scheme is not one of them, and the failure
// when there is no URL-opening service: the command's and the shell's alike.
inline constexpr std::string_view kExternalUrlRefused =
    "URL not opened: only http, https, mailto and tel links are allowed";
inline constexpr std::string_view kNoUrlOpener = "No URL-opening service";

// True when the URL is a URI (RFC 3986) whose scheme, compared without case,
// is one of kExternalUrlSchemes.
[[nodiscard]] bool is_allowed_external_url(std::string_view url);

// The shell's own rejection of a name that matches no command.
[[nodiscard]] std::string unknown_command_text(std::string_view name);

}  // namespace tolvo::commands
