/*
 * Keeps, by address, when each source last named it and how its last read went, in one bounded map
 * under one mutex. Both writers, saw and read, lock first and get their entry from slot, which
 * creates it and makes room when needed. Readers get a copy from at, so no reference into the map
 * outlives the lock.
 */
#include "board_trail.hpp"

#include <algorithm>
#include <utility>

namespace tolvo {

std::string_view to_string(SightingSource source) {
  switch (source) {
    case SightingSource::presence:
      return "presence";
    case SightingSource::mdns:
      return "mdns";
    case SightingSource::lldp:
      return "lldp";
    case SightingSource::address:
      return "address";
  }
  return "presence";
}

// The caller must hold mutex_ and be done with the reference before releasing it, as a later call
// may erase the entry.
BoardTrail::Kept& BoardTrail::slot(std::string_view ip, std::int64_t at_ms) {
  auto it = by_ip_.find(std::string(ip));
  if (it == by_ip_.end()) {
    if (by_ip_.size() >= kMaxAddresses) {
      // The half heard of longest ago goes: a flood of made-up addresses
      // costs a bounded map, and the boards that keep answering stay.
      std::vector<std::int64_t> times;
      times.reserve(by_ip_.size());
      for (const auto& [_, kept] : by_ip_) {
        times.push_back(kept.touched_ms);
      }
      // Of the times 10, 20, 30, 40 the cut is 30, so three entries go. Entries equal to the cut
      // go too, which frees at least one place even when all times are the same.
      auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), mid, times.end());
      const std::int64_t cut = *mid;
      std::erase_if(by_ip_, [cut](const auto& item) { return item.second.touched_ms <= cut; });
    }
    it = by_ip_.emplace(std::string(ip), Kept{}).first;
  }
  // A late report with an older time must not make the entry look staler.
  it->second.touched_ms = std::max(it->second.touched_ms, at_ms);
  return it->second;
}

void BoardTrail::saw(SightingSource source, std::string_view ip, std::string_view name,
                     std::int64_t at_ms) {
  if (ip.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  Kept& kept = slot(ip, at_ms);
  if (!name.empty()) {
    kept.trail.name = std::string(name.substr(0, 256));
  }
  kept.trail.seen_ms[static_cast<std::size_t>(source)] = at_ms;
}

void BoardTrail::read(std::string_view host, ReadNote note) {
  if (host.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  Kept& kept = slot(host, note.at_ms);
  // The lists are moved out of the old note before it is overwritten below; ok and at_ms stay
  // those of the failed read, and the lists survive several failures in a row.
  if (!note.ok && kept.trail.read) {
    note.addresses = std::move(kept.trail.read->addresses);
    note.system_differs = std::move(kept.trail.read->system_differs);
  }
  kept.trail.read = std::move(note);
}

std::optional<Trail> BoardTrail::at(std::string_view ip) const {
  std::lock_guard lock(mutex_);
  const auto it = by_ip_.find(std::string(ip));
  if (it == by_ip_.end()) {
    return std::nullopt;
  }
  return it->second.trail;
}

}  // namespace tolvo
