// The check for a newer published version of the program.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "result.hpp"
#include "schedule.hpp"

namespace tolvo::release {

struct LatestRelease {
  std::string version;
  std::string release_page;
};

[[nodiscard]] std::string to_json_text(const LatestRelease& release);

// Strict decoding of the published record (both keys, strings, no duplicates).
[[nodiscard]] Result<LatestRelease> decode_latest_release(std::string_view body);

struct ReleaseSource {
  // The time-out comes from the caller's schedule: there is no default.
  explicit ReleaseSource(std::chrono::milliseconds time_out) : timeout(time_out) {}

  std::string url;            // https://<vendor host>/fun-stuff/corvanel-tolvo/latest.json
  std::string extra_ca_file;  // tests: a CA of their own besides the system roots
  std::chrono::milliseconds timeout;
};

// The vendor's record, asked for within the schedule's release_timeout.
[[nodiscard]] ReleaseSource default_release_source(const Schedule& schedule);

[[nodiscard]] boost::asio::awaitable<Result<LatestRelease>> fetch_latest_release(
    ReleaseSource source);

}  // namespace tolvo::release
