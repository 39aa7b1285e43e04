// Descriptors: one owner for each, and close-on-exec for those that libraries
// opened without it.
#pragma once

namespace tolvo::util {

// Owns one descriptor (or none) and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  // Hands the descriptor over; this owns none afterwards.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one owned so far, then owns fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Sets close-on-exec on every open descriptor above standard error. Our own
// descriptors are opened with it; this catches the ones that libraries keep
// open without it (the web engine's random source, for one), so that no
// program started later inherits them.
void mark_all_close_on_exec();

}  // namespace tolvo::util
