#include "util/log.hpp"

#include <iostream>

namespace tolvo::util {

void log_line(const std::string& line) {
  // One write per line, so lines of different threads do not mix.
  std::cerr << (line + "\n") << std::flush;
}

}  // namespace tolvo::util
