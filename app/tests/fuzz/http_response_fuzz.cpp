// What a board answers to an HTTP request, read by the client's own response
// reader from an in-memory stream: status line, header fields, framing by
// length, chunks (with extensions and trailers) or end of stream, and the body
// limit. Whatever arrives, the read ends, stays within its bounds, and comes
// out the same however the stream is cut (a failure may name another cause).
//
// Input: byte 0 picks how the stream is cut (bits 0-5), whether the body is
// read (bit 6) and whether the header and read buffer bounds are the client's
// own or small ones that short inputs can cross (bit 7); byte 1 picks the body
// limit; the rest is what the board sends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/http_response_reader.hpp"

namespace {

using tolvo::Result;
using tolvo::net::ReadResponse;
using tolvo::net::ResponseReading;

constexpr std::string_view kUrl = "http://192.0.2.7/system_state";

// The limits the program uses (system state, the default) and small ones.
constexpr std::size_t kBodyLimits[] = {0, 1, 5, 64, 512, 1024 * 1024, 4 * 1024 * 1024};

Result<ReadResponse> read(std::string_view sent, const ResponseReading& how, std::size_t piece) {
  boost::asio::io_context ioc;
  boost::beast::test::stream stream(ioc, sent);
  stream.read_size(piece);
  // Everything sent is there; after it the board has closed the connection.
  stream.close_remote();
  std::optional<Result<ReadResponse>> got;
  std::exception_ptr thrown;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        got.emplace(co_await tolvo::net::read_response(stream, how));
      },
      [&](std::exception_ptr e) { thrown = e; });
  ioc.run();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  // A read that is still waiting on a stream that has ended never ends.
  FUZZ_CHECK(got.has_value());
  return std::move(*got);
}

std::string describe(const Result<ReadResponse>& r) {
  if (!r.ok()) {
    return r.error();
  }
  return std::to_string(r->response.status) + " body " + std::to_string(r->response.body.size()) +
         " bytes, location '" + r->location + "'";
}

bool same(const Result<ReadResponse>& a, const Result<ReadResponse>& b) {
  if (a.ok() != b.ok()) {
    return false;
  }
  // A broken answer may be noticed at another byte when it arrives in pieces
  // ("bad line ending" whole, "partial message" cut): failing is what counts.
  if (!a.ok()) {
    return true;
  }
  return a->response.status == b->response.status && a->response.reason == b->response.reason &&
         a->response.body == b->response.body && a->location == b->location;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t piece = 1 + (data[0] & 0x3f);
  ResponseReading how;
  how.url = std::string(kUrl);
  how.read_body = (data[0] & 0x40) == 0;
  if (data[0] & 0x80) {
    how.header_limit = 200;
    how.buffer_limit = 300;
  }
  how.body_limit = kBodyLimits[data[1] % std::size(kBodyLimits)];
  const std::string_view sent = tolvo::fuzz::as_text(data + 2, size - 2);

  const auto whole = read(sent, how, sent.size() + 1);
  const auto cut = read(sent, how, piece);
  // FUZZ_SHOW=1 prints what each input read to, for a look at a seed.
  if (std::getenv("FUZZ_SHOW")) {
    std::fprintf(stderr, "%s\n", describe(whole).c_str());
  }
  if (!same(whole, cut)) {
    std::fprintf(stderr, "read whole: %s\nread in pieces of %zu: %s\n", describe(whole).c_str(),
                 piece, describe(cut).c_str());
  }
  FUZZ_CHECK(same(whole, cut));

  if (!whole.ok()) {
    FUZZ_CHECK(whole.error().starts_with("request to " + how.url + " failed: "));
    return 0;
  }
  const auto& response = whole->response;
  FUZZ_CHECK(response.status <= 999);
  FUZZ_CHECK(response.reason == tolvo::net::reason_phrase(response.status));
  // Only a redirect points elsewhere, and then nothing else is read.
  if (!whole->location.empty()) {
    FUZZ_CHECK(tolvo::net::is_redirect(response.status));
    FUZZ_CHECK(response.body.empty());
  }
  // A body is read only when asked for, only for a 2xx status, and never past
  // its limit or past what was sent.
  if (!how.read_body || response.status < 200 || response.status >= 300) {
    FUZZ_CHECK(response.body.empty());
  }
  FUZZ_CHECK(response.body.size() <= how.body_limit);
  FUZZ_CHECK(response.body.size() <= sent.size());
  return 0;
}
