// Placeholder until the command layer lands.
#include "commands.hpp"

namespace tolvo::commands {

Dispatch handle_command(const CommandContext&, std::string_view, const nlohmann::json&, Answer) {
  return Dispatch::unknown_command;
}

std::string unknown_command_text(std::string_view name) {
  return "Unknown command: " + std::string(name);
}

}  // namespace tolvo::commands
