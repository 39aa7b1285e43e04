#include "app.hpp"

int main() {
  return tolvo::run();
}
