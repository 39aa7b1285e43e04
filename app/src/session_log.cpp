/*
 * Keeps a bounded list of timed texts and renders it as JSON, either whole or just the part not
 * yet taken. One mutex guards the list and both counters, so entries can be added and read from
 * different threads.
 */
#include "session_log.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

namespace tolvo {

namespace {

// Texts hold board names, which come from the network.
constexpr std::size_t kMaxTextBytes = 400;

// Takes no lock itself: the caller must hold mutex_ while the iterators are in use.
std::string json_of(std::deque<SessionLog::Entry>::const_iterator from,
                    std::deque<SessionLog::Entry>::const_iterator to) {
  nlohmann::json list = nlohmann::json::array();
  for (auto it = from; it != to; ++it) {
    list.push_back({{"at", it->at_ms}, {"text", it->text}});
  }
  // Cutting a text by bytes can split a UTF-8 character; replace puts U+FFFD there, where the
  // default handler would throw.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void SessionLog::add_at(std::int64_t at_ms, std::string text) {
  if (text.size() > kMaxTextBytes) {
    text.resize(kMaxTextBytes);
  }
  std::lock_guard lock(mutex_);
  entries_.push_back({at_ms, std::move(text)});
  ++added_;
  if (entries_.size() > kMaxEntries) {
    entries_.pop_front();
  }
}

std::vector<SessionLog::Entry> SessionLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::string SessionLog::to_json() const {
  std::lock_guard lock(mutex_);
  return json_of(entries_.begin(), entries_.end());
}

std::string SessionLog::take_new_json() {
  std::lock_guard lock(mutex_);
  // Entries dropped before being taken are lost to this call: with 2500 added, 100 taken and 2000
  // held, fresh is 2000, not 2400.
  const std::uint64_t fresh = std::min<std::uint64_t>(added_ - taken_, entries_.size());
  taken_ = added_;
  return json_of(entries_.end() - static_cast<std::ptrdiff_t>(fresh), entries_.end());
}

}  // namespace tolvo
