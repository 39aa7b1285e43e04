/*
 * Gets the vendor's record of the latest release over HTTPS and turns it into a LatestRelease, or
 * into an Error whose text names the step that failed. The fetch passes the client, the request
 * and the HTTP status in that order, and only a body that got through all three is decoded.
 */
#include "release.hpp"

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "tolvo/build_config.hpp"
#include "util/strict_json.hpp"

namespace tolvo::release {

namespace {

Error decoding_failure(const std::string& detail) {
  return Error{"error decoding response body: " + detail};
}

// An absent key and a value of another type give different texts; null counts as a wrong type, not
// as absent.
Result<std::string> required_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) {
    return decoding_failure(std::string("missing field `") + key + "`");
  }
  if (!it->is_string()) {
    return decoding_failure(std::string("invalid type for `") + key + "`: expected a string");
  }
  return it->get<std::string>();
}

}  // namespace

std::string to_json_text(const LatestRelease& release) {
  // The ordered type keeps insertion order; the plain one would sort release_page before version.
  nlohmann::ordered_json j;
  j["version"] = release.version;
  j["release_page"] = release.release_page;
  return j.dump();
}

Result<LatestRelease> decode_latest_release(std::string_view body) {
  auto parsed = util::parse_strict_json(body);
  if (!parsed) {
    return decoding_failure(parsed.error());
  }
  if (!parsed->is_object()) {
    return decoding_failure("expected a JSON object");
  }
  // The first fault ends the decoding, so a record lacking both keys reports only `version`. Other
  // keys are ignored.
  auto version = required_text(*parsed, "version");
  if (!version) {
    return Error{version.error()};
  }
  auto page = required_text(*parsed, "release_page");
  if (!page) {
    return Error{page.error()};
  }
  return LatestRelease{std::move(version).value(), std::move(page).value()};
}

ReleaseSource default_release_source(const Schedule& schedule) {
  ReleaseSource source(schedule.release_timeout);
  source.url =
      "https://" + std::string(config::kVendorHost) + std::string(config::kReleaseRecordPath);
  return source;
}

// Taking source by value keeps it in the coroutine's frame, alive across the co_await.
boost::asio::awaitable<Result<LatestRelease>> fetch_latest_release(ReleaseSource source) {
  net::HttpClientOptions options;
  options.timeout = source.timeout;
  options.follow_redirects = true;
  options.max_redirects = 10;
  options.extra_ca_file = source.extra_ca_file;
  auto client = net::make_http_client(std::move(options));
  if (!client) {
    co_return Error{client.error()};
  }
  auto response = co_await client->get(source.url);
  if (!response) {
    co_return Error{response.error()};
  }
  // A 404, for example, becomes "Version check failed: HTTP 404 " plus the reason.
  if (response->status < 200 || response->status > 299) {
    co_return Error{"Version check failed: HTTP " + std::to_string(response->status) + " " +
                    response->reason};
  }
  co_return decode_latest_release(response->body);
}

}  // namespace tolvo::release
