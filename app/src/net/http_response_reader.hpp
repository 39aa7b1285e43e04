// Reading one HTTP/1.1 response from a stream: the client's every hop, over a
// socket or TLS, and the fuzz target, over an in-memory stream, run this same
// code. Every read is bounded: the header by header_limit, each chunk header
// (with its extensions) and the trailer by the read buffer's maximum, the body
// by body_limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/asio.hpp"
#include "net/http.hpp"
#include "result.hpp"

namespace tolvo::net {

// The parser bounds the header by header_limit but a chunk header or a trailer
// only by the buffer, so the buffer has a maximum. The body goes to its own
// limit, not through this.
inline constexpr std::uint32_t kHttpHeaderLimit = 8 * 1024;
inline constexpr std::size_t kHttpReadBufferLimit = 64 * 1024;

struct ResponseReading {
  std::string url;  // named in the error texts
  // Read the body, and then only for a 2xx status.
  bool read_body = true;
  std::size_t body_limit = 0;
  std::uint32_t header_limit = kHttpHeaderLimit;
  std::size_t buffer_limit = kHttpReadBufferLimit;
};

struct ReadResponse {
  HttpResponse response;
  std::string location;  // set for a redirect status with a Location header
};

[[nodiscard]] inline bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class Stream>
boost::asio::awaitable<Result<ReadResponse>> read_response(Stream& stream,
                                                           const ResponseReading& how) {
  namespace bhttp = boost::beast::http;
  const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return Error{"request to " + how.url + " failed: " + std::string(step) + ": " + ec.message()};
  };

  boost::beast::flat_buffer buffer(how.buffer_limit);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(how.header_limit);
  // The limit is applied once the header says a body will be read.
  parser.body_limit(boost::none);
  auto [ec, header_size] =
      co_await bhttp::async_read_header(stream, buffer, parser, use_nothrow_awaitable);
  if (ec) {
    co_return fail("reading response headers", ec);
  }
  // The parser holds the fields, not the status line, to header_limit when the
  // whole header is at hand at once, and the whole header when it arrives in
  // pieces: the bound is the same however the header arrives.
  if (header_size > how.header_limit) {
    co_return fail("reading response headers", bhttp::error::header_limit);
  }
  ReadResponse out;
  out.response.status = parser.get().result_int();
  out.response.reason = reason_phrase(out.response.status);
  if (is_redirect(out.response.status)) {
    auto it = parser.get().find(bhttp::field::location);
    if (it != parser.get().end()) {
      out.location = std::string(it->value());
      co_return out;
    }
  }
  const bool success = out.response.status >= 200 && out.response.status < 300;
  if (!how.read_body || !success) {
    co_return out;
  }
  const auto too_large = [&] {
    return Error{"request to " + how.url + " failed: response body larger than " +
                 std::to_string(how.body_limit) + " bytes"};
  };
  if (parser.content_length() && *parser.content_length() > how.body_limit) {
    co_return too_large();
  }
  parser.body_limit(how.body_limit);
  if (auto [bec, n] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow_awaitable);
      bec) {
    if (bec == bhttp::error::body_limit) {
      co_return too_large();
    }
    if (bec == bhttp::error::buffer_overflow) {
      co_return Error{"request to " + how.url +
                      " failed: reading response body: chunk header or trailer larger than " +
                      std::to_string(how.buffer_limit) + " bytes"};
    }
    co_return fail("reading response body", bec);
  }
  out.response.body = std::move(parser.get().body());
  co_return out;
}

}  // namespace tolvo::net
