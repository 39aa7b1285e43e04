// What happened this session, in words, for the page's log panel: boards found
// and lost, rescans, sources going off and on, release checks, updates. Only
// the last entries are kept, in memory; nothing outlives the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo {

// Milliseconds since the Unix epoch, now.
[[nodiscard]] std::int64_t unix_ms_now();

class SessionLog {
 public:
  static constexpr std::size_t kMaxEntries = 2000;

  struct Entry {
    std::int64_t at_ms = 0;
    std::string text;
    bool operator==(const Entry&) const = default;
  };

  // Adds an entry; the oldest goes once kMaxEntries are held.
  void add(std::string text) { add_at(unix_ms_now(), std::move(text)); }
  void add_at(std::int64_t at_ms, std::string text);

  [[nodiscard]] std::vector<Entry> entries() const;
  // [{"at": MS, "text": "..."}, ...], oldest first: every entry held.
  [[nodiscard]] std::string to_json() const;
  // The same for the entries added since the last call (still held), which
  // are then taken: what one "session-log" event carries.
  [[nodiscard]] std::string take_new_json();

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t added_ = 0;  // entries ever added
  std::uint64_t taken_ = 0;  // of them, handed to take_new_json
};

}  // namespace tolvo
