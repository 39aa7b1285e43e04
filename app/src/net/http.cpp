/*
 * Sends HTTP and HTTPS requests, each on fresh connections, follows redirects and hands back a
 * response or an error text. HttpClient::send gives the request a strand, where send_on_strand
 * creates the shared Exchange, starts run_exchange and sleeps until a result is stored.
 * run_exchange races the redirect loop in follow against the deadline; follow makes one Hop per
 * URL, which resolves, connects, writes the request and leaves the answer to read_response.
 * Streams, resolver and result live in the Exchange, so that a deadline or a cancelled caller can
 * end a hop from outside. The first result stored wins.
 */
#include "net/http.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "net/asio.hpp"
#include "net/cloexec.hpp"
#include "net/deadline.hpp"
#include "net/http_response_reader.hpp"

namespace tolvo::net {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What a hop needs to connect and to write its request. text() joins the parts again for error
// messages and as the base of a relative redirect; a fragment is not kept.
struct Url {
  bool https = false;
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 80;
  // Set even when the port spelled out is the scheme's default: a URL with :80 sends the port in
  // its Host header, one without it sends the host alone.
  bool explicit_port = false;
  std::string target;  // path and query, never empty

  // A colon in host marks an IPv6 literal, which needs its brackets back: ::1 with an explicit
  // port 8080 gives [::1]:8080.
  [[nodiscard]] std::string authority() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (explicit_port) {
      h += ":" + std::to_string(port);
    }
    return h;
  }
  [[nodiscard]] std::string text() const {
    return (https ? "https://" : "http://") + authority() + target;
  }
};

// Control characters and spaces are refused so that nothing from a URL (or a
// redirect) can end up as an extra header line.
bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Absolute http(s) URLs only, without user information.
Result<Url> parse_url(std::string_view text) {
  if (has_control_or_space(text)) {
    return Error{"invalid URL: " + std::string(text)};
  }
  const auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return Error{"invalid URL: " + std::string(text)};
  }
  const urls::url_view& u = *parsed;
  const urls::scheme scheme = u.scheme_id();
  if ((scheme != urls::scheme::http && scheme != urls::scheme::https) || !u.has_authority()) {
    return Error{"unsupported URL (http or https only): " + std::string(text)};
  }
  // Unlike the other errors, this one does not repeat the URL, which would carry the user
  // information along.
  if (u.has_userinfo()) {
    return Error{"invalid URL (user information is not supported)"};
  }
  Url url;
  url.https = scheme == urls::scheme::https;
  url.port = url.https ? 443 : 80;
  url.host = std::string(u.encoded_host_address());  // IPv6 without its brackets
  if (url.host.empty()) {
    return Error{"invalid URL: empty host"};
  }
  if (u.has_port()) {
    const std::string_view port_text = u.port();
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // A bare colon after the host counts as an empty port and is refused. 65536 still fits in
    // value and is caught by the range test; a number too large for unsigned is caught by ec.
    if (port_text.empty() || ec != std::errc{} || p != port_text.data() + port_text.size() ||
        value == 0 || value > 65535) {
      return Error{"invalid URL port: " + std::string(port_text)};
    }
    url.port = static_cast<std::uint16_t>(value);
    url.explicit_port = true;
  }
  url.target = std::string(u.encoded_path());
  // The request line needs a path, so a URL of only a host and ?x=1 asks for /?x=1.
  if (url.target.empty() || url.target.front() != '/') {
    url.target.insert(url.target.begin(), '/');
  }
  if (u.has_query()) {
    url.target += "?" + std::string(u.encoded_query());
  }
  return url;
}

// A Location header against the URL that answered with it (RFC 3986, 5.2:
// dot segments removed).
Result<Url> resolve_location(const Url& base, std::string_view location) {
  if (has_control_or_space(location)) {
    return Error{"invalid URL: " + std::string(location)};
  }
  const auto reference = urls::parse_uri_reference(location);
  // A named string because base_url is only a view into it; a temporary would be gone before
  // resolve reads it.
  const std::string base_text = base.text();
  const auto base_url = urls::parse_uri(base_text);
  if (!reference || !base_url) {
    return Error{"invalid URL: " + std::string(location)};
  }
  urls::url resolved;
  if (!urls::resolve(*base_url, *reference, resolved)) {
    return Error{"invalid URL: " + std::string(location)};
  }
  // Boost.URL keeps a ".." that would climb above the root; RFC 3986 drops it.
  std::string path(resolved.encoded_path());
  // Each round drops one leading "/..": "/../../a" becomes "/../a", then "/a". A lone "/.." ends
  // up empty, which the next step turns into "/".
  while (path.starts_with("/../") || path == "/..") {
    path.erase(0, 3);
  }
  if (path.empty()) {
    path = "/";
  }
  resolved.set_encoded_path(path);
  // Parsed anew so that a redirect's target meets the same rules as the first URL: http or https,
  // no user information, a valid port.
  return parse_url(resolved.buffer());
}

using Strand = asio::strand<asio::any_io_executor>;

// One request with all its hops. Everything runs on one strand, so the deadline
// can close the socket and cancel the resolver while the exchange waits.
struct Exchange {
  explicit Exchange(const Strand& s) : strand(s), resolver(s), done(s) {}

  Strand strand;
  tcp::resolver resolver;
  asio::steady_timer done;  // cancelled to wake the waiting caller
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::context> tls_context;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Empty until finish stores an outcome; send_on_strand tells by it whether the request ended or
  // its own wait was cancelled.
  std::optional<Result<HttpResponse>> result;
  // Looked at between the steps of a hop: cancelling the resolver or closing a socket does nothing
  // to a step that has not started yet.
  bool aborted = false;

  // Only the first outcome counts. After a time-out, the error that the closed socket brings out
  // of follow arrives second and is dropped.
  void finish(Result<HttpResponse> r) {
    if (!result) {
      result.emplace(std::move(r));
      done.cancel();
    }
  }
  void abort() {
    aborted = true;
    resolver.cancel();
    close_stream();
  }
  // Closes the sockets but keeps the stream objects, since a suspended operation still refers to
  // them and has yet to complete with an error.
  void close_stream() {
    error_code ec;
    if (plain) {
      plain->socket().close(ec);
    }
    if (tls) {
      beast::get_lowest_layer(*tls).socket().close(ec);
    }
  }
  // Destroys the streams, so it may run only when no operation is pending on them, as between two
  // hops. The emptied members let the next hop's run() choose its stream by what connect creates.
  void drop_stream() {
    close_stream();
    tls.reset();
    tls_context.reset();
    plain.reset();
  }
};

// A hop's answer: the response, and where a redirect points.
using HopResult = ReadResponse;

// One request to one URL. It keeps references only, so the exchange, URL, request and options must
// outlive run(); follow keeps them in place until the hop has ended.
class Hop {
 public:
  Hop(Exchange& x, const Url& url, const HttpRequest& request, const HttpClientOptions& options)
      : x_(x), url_(url), request_(request), options_(options) {}

  asio::awaitable<Result<HopResult>> run() {
    auto endpoints = co_await resolve();
    if (!endpoints) {
      co_return Error{endpoints.error()};
    }
    if (auto s = co_await connect(*endpoints); !s) {
      co_return Error{s.error()};
    }
    if (x_.tls) {
      co_return co_await exchange(*x_.tls);
    }
    co_return co_await exchange(*x_.plain);
  }

 private:
  Error fail(std::string_view step, const error_code& ec) const {
    return Error{"request to " + url_.text() + " failed: " + std::string(step) + ": " +
                 ec.message()};
  }

  // Collects the addresses that allow_address accepts, from a literal as well as from a name.
  // connect uses exactly these endpoints and does not resolve the name again, so the filter has
  // seen the address that is connected to, after a redirect too.
  asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve() {
    if (x_.aborted) {
      co_return Error{"request to " + url_.text() + " aborted"};
    }
    std::vector<tcp::endpoint> out;
    auto keep = [&](const tcp::endpoint& endpoint) {
      if (!options_.allow_address || options_.allow_address(endpoint.address())) {
        out.push_back(endpoint);
      }
    };
    error_code ec;
    const auto address = asio::ip::make_address(url_.host, ec);
    if (!ec) {
      keep(tcp::endpoint(address, url_.port));
    } else {
      auto [rec, results] = co_await x_.resolver.async_resolve(url_.host, std::to_string(url_.port),
                                                               use_nothrow_awaitable);
      if (rec) {
        co_return fail("resolving " + url_.host, rec);
      }
      for (const auto& entry : results) {
        keep(entry.endpoint());
      }
    }
    // Reached when the filter turned down every address, as well as when there was none.
    if (out.empty()) {
      co_return Error{"request to " + url_.text() + " failed: no usable address for " + url_.host};
    }
    co_return out;
  }

  asio::awaitable<Status> connect(const std::vector<tcp::endpoint>& endpoints) {
    if (x_.aborted) {
      co_return Error{"request to " + url_.text() + " aborted"};
    }
    beast::tcp_stream* lowest = nullptr;
    if (url_.https) {
      auto& ctx = x_.tls_context.emplace(ssl::context::tls_client);
      error_code ec;
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      ctx.set_default_verify_paths(ec);
      // This file adds to the default CA locations set above and does not replace them.
      if (!options_.extra_ca_file.empty()) {
        ctx.load_verify_file(options_.extra_ca_file, ec);
        if (ec) {
          co_return fail("loading CA file " + options_.extra_ca_file, ec);
        }
      }
      ctx.set_verify_mode(ssl::verify_peer);
      auto& stream = x_.tls.emplace(x_.strand, ctx);
      lowest = &beast::get_lowest_layer(stream);
    } else {
      lowest = &x_.plain.emplace(x_.strand);
    }
    // Each address in turn, on a socket opened close-on-exec.
    error_code ec = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
      error_code ignored;
      // An attempt that failed leaves its socket open, and open_cloexec needs a closed one to
      // assign the new descriptor to.
      lowest->socket().close(ignored);
      if (ec = net::open_cloexec(lowest->socket(), endpoint.protocol()); ec) {
        continue;
      }
      // Connecting to a single endpoint keeps the socket opened above. Asio's connect over a whole
      // list closes the socket and opens its own for each address, which would lose the
      // close-on-exec flag.
      auto [cec] = co_await lowest->async_connect(endpoint, use_nothrow_awaitable);
      ec = cec;
      // After an abort the loop must not go on: the next address would get a new socket that the
      // abort has not closed.
      if (!ec || x_.aborted) {
        break;
      }
    }
    if (ec) {
      co_return fail("connect", ec);
    }
    if (x_.tls) {
      error_code addr_ec;
      asio::ip::make_address(url_.host, addr_ec);
      // SNI only for names; an address literal is not a valid server name.
      if (addr_ec && !SSL_set_tlsext_host_name(x_.tls->native_handle(), url_.host.c_str())) {
        co_return Error{"request to " + url_.text() + " failed: cannot set TLS server name"};
      }
      // verify_peer alone checks only the certificate's chain. This also ties it to the host of
      // the current hop, so after a redirect the new host's name has to match.
      x_.tls->set_verify_callback(ssl::host_name_verification(url_.host));
      auto [hec] =
          co_await x_.tls->async_handshake(ssl::stream_base::client, use_nothrow_awaitable);
      if (hec) {
        co_return fail("TLS handshake", hec);
      }
    }
    co_return Ok{};
  }

  template <class Stream>
  asio::awaitable<Result<HopResult>> exchange(Stream& stream) {
    // The match is case-sensitive: "GET" is known, "get" is refused.
    const auto verb = bhttp::string_to_verb(request_.method);
    if (verb == bhttp::verb::unknown) {
      co_return Error{"unsupported HTTP method: " + request_.method};
    }
    bhttp::request<bhttp::string_body> req{verb, url_.target, 11};
    req.set(bhttp::field::host, url_.authority());
    req.set(bhttp::field::connection, "close");
    if (!request_.content_type.empty()) {
      // A line break in the value would end the header and start another one.
      if (request_.content_type.find_first_of("\r\n") != std::string::npos) {
        co_return Error{"invalid Content-Type value"};
      }
      req.set(bhttp::field::content_type, request_.content_type);
    }
    req.body() = request_.body;
    // Has to follow the body, from whose size it sets Content-Length: an empty POST sends 0, an
    // empty GET sends no such header.
    req.prepare_payload();
    if (auto [ec, n] = co_await bhttp::async_write(stream, req, use_nothrow_awaitable); ec) {
      co_return fail("sending request", ec);
    }

    const ResponseReading reading{
        .url = url_.text(), .read_body = request_.read_body, .body_limit = options_.body_limit};
    co_return co_await read_response(stream, reading);
  }

  Exchange& x_;
  const Url& url_;
  const HttpRequest& request_;
  const HttpClientOptions& options_;
};

// Takes the request by value because a redirect may rewrite its method and body. request.url stays
// the first URL, so the redirect errors name what the caller asked for.
asio::awaitable<Result<HttpResponse>> follow(Exchange& x, HttpRequest request,
                                             const HttpClientOptions& options) {
  auto url = parse_url(request.url);
  if (!url) {
    co_return Error{url.error()};
  }
  for (int redirects = 0;; ++redirects) {
    auto hop = co_await Hop(x, *url, request, options).run();
    x.drop_stream();  // no connection is reused, not even for a redirect
    if (!hop) {
      co_return Error{hop.error()};
    }
    // Not following: the redirect itself is the answer.
    if (hop->location.empty() || !options.follow_redirects) {
      co_return std::move(hop->response);
    }
    // The count rises only after a redirect is followed: a limit of 2 allows three requests and
    // fails on the third redirect, and a limit of 0 fails on the first.
    if (redirects >= options.max_redirects) {
      co_return Error{"request to " + request.url + " failed: too many redirects (more than " +
                      std::to_string(options.max_redirects) + ")"};
    }
    auto next = resolve_location(*url, hop->location);
    if (!next) {
      co_return Error{"request to " + request.url + " failed: bad redirect: " + next.error()};
    }
    // What was asked for over a verified TLS connection never continues in the clear.
    if (url->https && !next->https) {
      co_return Error{"request to " + request.url +
                      " failed: redirect from https to http refused: " + next->text()};
    }
    // A redirect with another status, such as 307, or a 301 after a PUT, repeats the method and
    // body at the next URL.
    const unsigned status = hop->response.status;
    // 303 always, and 301/302 after a POST, continue as a GET without a body.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.content_type.clear();
    }
    url = std::move(next);
  }
}

// Owns the options that follow and its hops refer to, and stores the result inside the raced
// operation, so that it is there before the race is decided.
asio::awaitable<void> follow_to_the_end(Exchange& x, HttpRequest request,
                                        HttpClientOptions options) {
  x.finish(co_await follow(x, std::move(request), options));
}

asio::awaitable<void> run_exchange(std::shared_ptr<Exchange> x, HttpRequest request,
                                   HttpClientOptions options) {
  using namespace asio::experimental::awaitable_operators;
  try {
    if (!options.timeout) {
      co_await follow_to_the_end(*x, std::move(request), std::move(options));
      co_return;
    }
    // One fixed deadline for everything the request does, redirects included.
    Deadline limit{.at = Deadline::Clock::now() + *options.timeout};
    // Copied because the request is moved into the other branch before the time-out message needs
    // its URL.
    const std::string url = request.url;
    co_await (follow_to_the_end(*x, std::move(request), std::move(options)) ||
              enforce_deadline(limit, [&x, &url] {
                // The deadline can pass just after the answer was stored, and then there is
                // nothing to end. Otherwise the time-out is stored before the abort, so that it is
                // the error the caller sees.
                if (!x->result) {
                  x->finish(Error{"request to " + url + " failed: timed out"});
                  x->abort();
                }
              }));
  } catch (const std::exception& e) {
    // The coroutine runs detached, so an exception leaving it would reach nobody and the sender
    // would go on waiting for a result.
    x->finish(Error{std::string("HTTP request failed: ") + e.what()});
  }
}

// Optional only because co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Result<HttpResponse>>> send_on_strand(Strand strand,
                                                                    HttpRequest request,
                                                                    HttpClientOptions options) {
  // Shared with the detached run_exchange, which can outlive this coroutine when the caller
  // cancels; the abort below then makes its pending step fail, so that it ends by itself.
  auto x = std::make_shared<Exchange>(strand);
  // The timer serves as a signal only: it is not meant to expire, and finish wakes the wait by
  // cancelling it.
  x->done.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(strand, run_exchange(x, std::move(request), std::move(options)), asio::detached);
  // finish may have run already, for an invalid URL say. Its cancel wakes only a wait that has
  // begun, so waiting now would not end. The strand keeps finish from slipping in between this
  // check and the wait.
  if (!x->result) {
    co_await x->done.async_wait(use_nothrow_awaitable);
  }
  if (!x->result) {
    // The caller's own cancellation woke us.
    x->abort();
    co_return Error{"request cancelled"};
  }
  co_return std::move(*x->result);
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  try {
    // Not a co_await inside a conditional expression: GCC 12 miscompiles that.
    asio::any_io_executor where = co_await asio::this_coro::executor;
    if (options_.executor) {
      where = *options_.executor;
    }
    // A strand per request keeps its steps, its deadline and its abort from running at the same
    // time, even when the executor has several threads.
    auto strand = asio::make_strand(where);
    auto result = co_await asio::co_spawn(
        strand, send_on_strand(strand, std::move(request), options_), asio::use_awaitable);
    // The optional is filled here, as each return of send_on_strand gives a response or an error.
    co_return std::move(*result);
  } catch (const std::exception& e) {
    co_return Error{std::string("HTTP request failed: ") + e.what()};
  }
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url) const {
  HttpRequest r;
  r.url = std::move(url);
  co_return co_await send(std::move(r));
}

Result<HttpClient> make_http_client(HttpClientOptions options) {
  if (options.max_redirects < 0) {
    return Error{"invalid HTTP client options: negative redirect limit"};
  }
  // No time-out at all is allowed and means no deadline; zero or less would have the deadline
  // passed from the start.
  if (options.timeout && options.timeout->count() <= 0) {
    return Error{"invalid HTTP client options: time-out must be positive"};
  }
  // Opened only to report an unreadable file early. Each https hop loads it again, so a file
  // removed later fails that request instead.
  if (!options.extra_ca_file.empty() && !std::ifstream(options.extra_ca_file).good()) {
    return Error{"cannot read CA file " + options.extra_ca_file};
  }
  return HttpClient(std::move(options));
}

std::string reason_phrase(unsigned status) {
  constexpr const char* kUnknown = "<unknown status code>";
  // Beast's phrases, held to the registered codes: it lacks three of them and
  // names three that are not registered (nginx's 444 and 499, and 599).
  switch (status) {
    case 103:
      return "Early Hints";
    case 418:
      return "I'm a teapot";
    case 425:
      return "Too Early";
    case 444:
    case 499:
    case 599:
      return kUnknown;
    default:
      break;
  }
  // A code that Beast does not list, 299 say, comes back as unknown and gets the same text as the
  // three above.
  const bhttp::status known = bhttp::int_to_status(status);
  if (known == bhttp::status::unknown) {
    return kUnknown;
  }
  return std::string(bhttp::obsolete_reason(known));
}

}  // namespace tolvo::net
