// The program holds no capability: capture has a helper of its own for that.
#pragma once

#include "result.hpp"

namespace tolvo::util {

// Drops every capability from every set (ambient ones included) when the
// program runs as a user other than root, for instance because a capability
// was granted to its file. A program run as root keeps them: root gains them
// back with every program it starts, so dropping would protect nothing.
[[nodiscard]] Status drop_capabilities();

// Whether the process holds any capability in any set.
[[nodiscard]] bool holds_capabilities();

}  // namespace tolvo::util
