// Discovery's one-line messages on standard error.
#pragma once

#include <string>

namespace tolvo::discovery {

void log_line(const std::string& line);

}  // namespace tolvo::discovery
