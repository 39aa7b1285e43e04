// One-line messages on standard error, written whole.
#pragma once

#include <string>

namespace tolvo::util {

void log_line(const std::string& line);

}  // namespace tolvo::util
