// How firmware updates ended, told to whoever speaks to the user outside the
// window (the desktop's notifications in the program, nothing in tests).
#pragma once

#include <string>

namespace tolvo {

struct UpdateEnd {
  std::string ip;
  bool came_back = false;  // it answered again after the update

  bool operator==(const UpdateEnd&) const = default;
};

// Told once per update, from any thread, when the update's monitor is done.
class UpdateEndListener {
 public:
  virtual ~UpdateEndListener() = default;
  virtual void update_ended(const UpdateEnd& end) = 0;
};

// The updates that ended since the user last looked, in one line.
class UpdateEndTally {
 public:
  void add(const UpdateEnd& end);
  void clear() { *this = {}; }
  [[nodiscard]] bool empty() const { return updated_ + not_back_ == 0; }
  // "Firmware update finished" or "Firmware updates finished".
  [[nodiscard]] std::string title() const;
  // "2 boards updated, 1 did not come back"; one board is named by its address.
  [[nodiscard]] std::string summary() const;

 private:
  unsigned updated_ = 0;
  unsigned not_back_ = 0;
  std::string only_ip_;  // the address while a single update is counted
};

}  // namespace tolvo
