/*
 * Counts finished updates by outcome and words them as a title and a summary line, naming the
 * board's address only while a single one is counted.
 */
#include "update_ends.hpp"

namespace tolvo {

namespace {

std::string boards(unsigned n) {
  return std::to_string(n) + (n == 1 ? " board" : " boards");
}

}  // namespace

void UpdateEndTally::add(const UpdateEnd& end) {
  // Must precede the increment: empty() is true only for the first end, so a second one erases the
  // address.
  only_ip_ = empty() ? end.ip : std::string();
  ++(end.came_back ? updated_ : not_back_);
}

std::string UpdateEndTally::title() const {
  return updated_ + not_back_ == 1 ? "Firmware update finished" : "Firmware updates finished";
}

std::string UpdateEndTally::summary() const {
  if (updated_ + not_back_ == 1 && !only_ip_.empty()) {
    return "The board at " + only_ip_ + (updated_ == 1 ? " was updated" : " did not come back");
  }
  if (not_back_ == 0) {
    return boards(updated_) + " updated";
  }
  if (updated_ == 0) {
    return boards(not_back_) + " did not come back";
  }
  return boards(updated_) + " updated, " + std::to_string(not_back_) + " did not come back";
}

}  // namespace tolvo
