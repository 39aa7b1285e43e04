// How firmware updates ended, told to whoever speaks to the user outside the
// window (the desktop's notifications in the program, nothing in tests).
#pragma once

#include <array>
#include <string>

#include "board/board.hpp"

namespace tolvo {

struct UpdateEnd {
  std::string name;  // the board's name as the table shows it
  board::OutcomeKind kind = board::OutcomeKind::updated;
  std::string text;  // the outcome as the row shows it: "Updated to 2.5.0", ...

  bool operator==(const UpdateEnd&) const = default;
};

// Told once per update, from any thread, when it has ended (its start
// failed or was refused, or its board is back or given up).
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
  [[nodiscard]] bool empty() const { return total() == 0; }
  // "Firmware update finished" or "Firmware updates finished".
  [[nodiscard]] std::string title() const;
  // "2 boards updated, 1 did not come back"; one board alone is named with
  // its outcome: "rack-a: Updated to 2.5.0".
  [[nodiscard]] std::string summary() const;

 private:
  [[nodiscard]] unsigned total() const;

  std::array<unsigned, 5> by_kind_{};  // indexed by board::OutcomeKind
  UpdateEnd only_;                     // the end while a single one is counted
};

}  // namespace tolvo
