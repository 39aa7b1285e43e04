#include "update_ends.hpp"

#include <numeric>

namespace tolvo {

namespace {

// What each kind of end is called in a sum, in the order the sum names them.
constexpr std::array<const char*, 5> kWords = {
    "updated", "still on the old firmware", "did not come back", "start failed", "start refused"};

}  // namespace

unsigned UpdateEndTally::total() const {
  return std::accumulate(by_kind_.begin(), by_kind_.end(), 0u);
}

void UpdateEndTally::add(const UpdateEnd& end) {
  only_ = end;
  ++by_kind_.at(static_cast<std::size_t>(end.kind));
}

std::string UpdateEndTally::title() const {
  return total() == 1 ? "Firmware update finished" : "Firmware updates finished";
}

std::string UpdateEndTally::summary() const {
  if (total() == 1) {
    return only_.name + ": " + only_.text;
  }
  std::string out;
  for (std::size_t k = 0; k < by_kind_.size(); ++k) {
    const unsigned n = by_kind_[k];
    if (n == 0) {
      continue;
    }
    if (out.empty()) {
      out = std::to_string(n) + (n == 1 ? " board " : " boards ") + kWords[k];
    } else {
      out += ", " + std::to_string(n) + " " + kWords[k];
    }
  }
  return out;
}

}  // namespace tolvo
