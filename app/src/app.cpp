// Placeholder until the shell lands.
#include "app.hpp"

namespace tolvo {

int run() {
  return 0;
}

}  // namespace tolvo
