// The project's HTTP client (Boost.Beast): a fresh client per request, one total
// deadline covering connect, send and the whole body, no connection reuse.
// http:// and https:// (system roots, SNI, host-name verification). Every read
// is bounded: the header, each chunk header and the trailer by fixed limits,
// the body by body_limit. Redirects are followed only when asked for.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "result.hpp"

namespace tolvo::net {

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // standard reason phrase, or "<unknown status code>"
  std::string body;    // empty when the body was not read
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;           // http://host[:port]/path or https://...
  std::string content_type;  // sent as Content-Type when not empty
  std::string body;
  // Read the body only for a 2xx status (the release check, system state);
  // false reads no body at all (the update start request).
  bool read_body = true;
};

struct HttpClientOptions {
  // Whole exchange: resolve, connect, TLS, send, headers and body. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A body larger than this fails the request, so a misbehaving board cannot
  // make the program's memory grow.
  std::size_t body_limit = 4 * 1024 * 1024;
  // Off: a redirect is the answer (status and Location), never followed.
  bool follow_redirects = false;
  // When following: at most this many hops, never from https to plain http.
  int max_redirects = 10;
  // Extra CA file for https (tests); the system roots are always loaded.
  std::string extra_ca_file;
  // Set: only the addresses it accepts are connected to, whether the URL names
  // one or a name resolves to it; none left fails the request.
  std::function<bool(const boost::asio::ip::address&)> allow_address;
  // Where the exchange runs, on a strand of its own; none: the caller's
  // executor. The caller goes on on its own executor either way.
  std::optional<boost::asio::any_io_executor> executor;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  // Never throws; transport failures, time-outs and too many redirects come back
  // as the error text.
  [[nodiscard]] boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
  [[nodiscard]] boost::asio::awaitable<Result<HttpResponse>> get(std::string url) const;
  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// Builds a client; fails with a text when the options cannot be honoured
// (for example an unreadable CA file).
[[nodiscard]] Result<HttpClient> make_http_client(HttpClientOptions options);

// Standard reason phrase of an HTTP status, or "<unknown status code>".
[[nodiscard]] std::string reason_phrase(unsigned status);

}  // namespace tolvo::net
