// Placeholder until the release check lands.
#include "release.hpp"

#include "config.hpp"

namespace tolvo::release {

std::string to_json_text(const LatestRelease&) {
  return "{}";
}
Result<LatestRelease> decode_latest_release(std::string_view) {
  return Error{"not available"};
}
ReleaseSource default_release_source() {
  return {"https://" + std::string(config::kVendorHost) + std::string(config::kReleaseRecordPath),
          {},
          std::chrono::milliseconds{10'000}};
}
boost::asio::awaitable<Result<LatestRelease>> fetch_latest_release(ReleaseSource) {
  co_return Error{"not available"};
}

}  // namespace tolvo::release
