/*
 * Runs the HTTP client against real servers on loopback addresses and checks what it returns, what
 * it sends and where it gives up. The fixture makes a new client for a request and waits for its
 * coroutine on a pool of four threads, so most tests read as plain calls. TestHttpServer plays
 * scripted replies made by the small helpers below, while RawPeer writes raw bytes for framing
 * that an ordinary server would not produce. Failures are mostly told apart by a part of their
 * text, since a wrong option, a missed deadline and an exceeded bound all come back as an error.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "raw_peer.hpp"
#include "test_support.hpp"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using test::PeakRss;
using test::RawAnswer;
using test::RawPeer;
using test::ServerReply;
using test::ServerRequest;
using test::TestHttpServer;

// Turns redirects on, which the plain options do not. A test of the default behaviour must
// therefore fill in HttpClientOptions itself.
HttpClientOptions limits(std::chrono::milliseconds timeout, std::size_t body_limit = 4u << 20,
                         int max_redirects = 10) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.body_limit = body_limit;
  o.follow_redirects = true;
  o.max_redirects = max_redirects;
  return o;
}

ServerReply answer(unsigned status, std::string body) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
// Only the client's own deadline ends an exchange with this reply, so use it with a timeout set.
ServerReply hanging() {
  ServerReply r;
  r.hang = true;
  return r;
}
ServerReply delayed(std::string body, std::chrono::milliseconds delay) {
  ServerReply r = answer(200, std::move(body));
  r.delay = delay;
  return r;
}
ServerReply dripping(std::string body, std::chrono::milliseconds drip) {
  ServerReply r = answer(200, std::move(body));
  r.drip = drip;
  return r;
}
ServerReply redirect(unsigned status, std::string location) {
  ServerReply r = answer(status, "");
  r.headers = {{"Location", std::move(location)}};
  return r;
}
// The server makes the body itself, so a test can ask for megabytes by number without building the
// string.
ServerReply filler(std::size_t bytes) {
  ServerReply r;
  r.filler_bytes = bytes;
  return r;
}

class HttpTest : public ::testing::Test {
 protected:
  // Several threads, so that the client's handlers really run concurrently.
  boost::asio::thread_pool pool{4};

  Result<HttpResponse> send(HttpRequest request, HttpClientOptions options = {}) {
    auto client = make_http_client(std::move(options));
    // Refused options come back as the same kind of error as a failed exchange. A test that
    // expects a failure should also check the text if it must know which one it got.
    if (!client) {
      return Error{client.error()};
    }
    return test::run_async(pool.get_executor(), client->send(std::move(request)));
  }
  Result<HttpResponse> get(const std::string& url, HttpClientOptions options = {}) {
    HttpRequest r;
    r.url = url;
    return send(std::move(r), std::move(options));
  }
};

TEST(ReasonPhrase, StandardPhrasesAndUnknown) {
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {299, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) {
    EXPECT_EQ(reason_phrase(status), phrase) << status;
  }
}

// The server sends "hello" with each status, so the empty bodies of 404 and 500 are the client's
// doing. 299 shows that success goes by the range of the code: its phrase is unknown, yet its body
// is returned.
TEST_F(HttpTest, StatusReasonAndBodyOnlyForSuccess) {
  struct Case {
    unsigned status;
    std::string reason;
    std::string body;  // what the client returns
  };
  const std::vector<Case> cases = {
      {200, "OK", "hello"},
      {201, "Created", "hello"},
      {404, "Not Found", ""},
      {500, "Internal Server Error", ""},
      {299, "<unknown status code>", "hello"},
  };
  for (const auto& c : cases) {
    TestHttpServer server("127.0.0.1", 0,
                          [&](const ServerRequest&) { return answer(c.status, "hello"); });
    auto r = get(server.url("/x"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->body, c.body) << c.status;
  }
}

TEST_F(HttpTest, SendsMethodTargetHostContentTypeAndBody) {
  TestHttpServer server("127.0.0.1", 0,
                        [](const ServerRequest&) { return answer(200, "should not be read"); });
  HttpRequest r;
  r.method = "POST";
  r.url = server.url("/gorlen_ota/start_update?x=1#frag");
  r.content_type = "application/json";
  r.body = R"({"a":1})";
  // The reply has a body, but with this off the client reports the status and leaves the body
  // empty.
  r.read_body = false;
  auto res = send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The query is part of the target; the fragment stays with the client and is not sent.
  EXPECT_EQ(seen[0].target, "/gorlen_ota/start_update?x=1");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST_F(HttpTest, HostNameWithPortIsResolved) {
  TestHttpServer server("127.0.0.1", 0, [](const ServerRequest&) { return answer(200, "named"); });
  auto r = get(server.url("/", "localhost"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "named");
}

TEST_F(HttpTest, TransportFailuresAndBadUrlsAreErrors) {
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t closed_port = 0;
  {
    TestHttpServer s("127.0.0.1", 0, [](const ServerRequest&) { return answer(200, ""); });
    closed_port = s.port();
  }
  // 99999 is above the highest port, 65535. A line break in the target would end the request line
  // and begin a header of its own, so such a URL has to fail before it is sent.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(closed_port) + "/",
      "ftp://127.0.0.1/",
      "http:///nohost",
      "http://127.0.0.1:99999/",
      "http://127.0.0.1/a b",
      "http://127.0.0.1/a\r\nX-Injected: 1",
  };
  for (const auto& url : urls) {
    auto r = get(url, limits(2s));
    EXPECT_FALSE(r.ok()) << url;
  }
}

TEST_F(HttpTest, OneDeadlineCoversTheWholeExchange) {
  struct Case {
    std::string what;
    ServerReply reply;
  };
  const std::string body(40, 'b');
  const std::vector<Case> cases = {
      {"never answers", hanging()},
      {"headers late", delayed("late", 3s)},
      // Headers at once, then one byte every 50 ms: 2 s in all. A per-read
      // time-out would never fire here; the total deadline must.
      {"body drips", dripping(body, 50ms)},
  };
  for (const auto& c : cases) {
    TestHttpServer server("127.0.0.1", 0, [&](const ServerRequest&) { return c.reply; });
    const auto start = std::chrono::steady_clock::now();
    auto r = get(server.url("/"), limits(300ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // The lower bound shows that the deadline does not strike early. The upper one lies below the
    // 3 s delay of the late headers, so waiting for them and failing afterwards would not pass.
    EXPECT_GE(elapsed, 300ms) << c.what;
    EXPECT_LT(elapsed, 2500ms) << c.what;
  }
}

TEST_F(HttpTest, ManyConcurrentRequestsEachKeepTheirDeadline) {
  TestHttpServer server("127.0.0.1", 0, [](const ServerRequest& r) {
    return r.target == "/hang" ? hanging() : answer(200, "ok");
  });
  auto client = make_http_client(limits(400ms));
  ASSERT_TRUE(client.ok());
  // Declared after the server and the client, so destroyed before them. A future from std::async
  // waits for its task when destroyed, so an early return from a failed ASSERT leaves no task
  // using objects that are gone.
  std::vector<std::future<Result<HttpResponse>>> futures;
  for (int i = 0; i < 40; ++i) {
    // run_async gives back a finished result, so each request needs a thread of its own to overlap
    // with the others. The index is captured by value because the loop goes on changing it.
    futures.push_back(std::async(std::launch::async, [&, i] {
      return test::run_async(pool.get_executor(), client->get(server.url(i % 2 ? "/hang" : "/ok")));
    }));
  }
  for (int i = 0; i < 40; ++i) {
    auto r = futures[i].get();
    if (i % 2) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body, "ok");
    }
  }
}

// Board reads run their exchanges on threads of their own: the answer and the
// deadline work there as at home, and the caller goes on on its own thread
// (whose run() does not end while the exchange is away).
TEST_F(HttpTest, AnExchangeRunsElsewhereAndTheCallerGoesOnAtHome) {
  TestHttpServer server("127.0.0.1", 0, [](const ServerRequest& r) {
    return r.target == "/hang" ? hanging() : answer(200, "ok");
  });
  // Declared before the client, so the threads outlive what runs on them.
  boost::asio::thread_pool requests{1};
  HttpClientOptions options = limits(300ms);
  options.executor = requests.get_executor();
  auto client = make_http_client(options);
  ASSERT_TRUE(client.ok());
  boost::asio::io_context home;
  const auto home_thread = std::this_thread::get_id();
  std::vector<Result<HttpResponse>> results;
  std::vector<std::thread::id> resumed_on;
  // This only queues the coroutine; it starts in home.run() below, on the test's thread. The two
  // requests run one after the other, the hanging one last.
  boost::asio::co_spawn(
      home,
      [&]() -> boost::asio::awaitable<void> {
        for (const char* target : {"/ok", "/hang"}) {
          results.push_back(co_await client->get(server.url(target)));
          resumed_on.push_back(std::this_thread::get_id());
        }
      },
      boost::asio::detached);
  // run() returns as soon as the context has no work left. If a waiting caller did not count as
  // work, it would return early and results would hold fewer than two entries.
  home.run();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].ok()) << results[0].error();
  EXPECT_EQ(results[0]->body, "ok");
  ASSERT_FALSE(results[1].ok());
  EXPECT_NE(results[1].error().find("timed out"), std::string::npos) << results[1].error();
  EXPECT_EQ(resumed_on, (std::vector<std::thread::id>{home_thread, home_thread}));
}

TEST_F(HttpTest, NoTimeoutMeansNoDeadline) {
  TestHttpServer server("127.0.0.1", 0,
                        [](const ServerRequest&) { return delayed("eventually", 500ms); });
  // Having no deadline is expressed by leaving the timeout as it is: a timeout of zero is refused
  // when the client is made.
  auto r = get(server.url("/"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "eventually");
}

// /hop/N redirects to /hop/N-1; /hop/0 answers. Odd hops use an absolute URL on
// another loopback address, even hops a relative one.
class RedirectChain {
 public:
  // Both handlers keep this, so the object must stay where it was built. The first server starts
  // before the second exists, but reply() is reached only by requests, and those need a URL taken
  // from the finished object.
  RedirectChain()
      : a_("127.0.0.1", 0, [this](const ServerRequest& r) { return reply(r); }),
        b_("127.0.0.5", 0, [this](const ServerRequest& r) { return reply(r); }) {}
  std::string url(int hops) const { return a_.url("/hop/" + std::to_string(hops)); }

 private:
  ServerReply reply(const ServerRequest& r) {
    // Skips the five characters of "/hop/", so "/hop/10" gives 10.
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) {
      return answer(200, "arrived " + r.method + " " + r.body);
    }
    const std::string next = "/hop/" + std::to_string(n - 1);
    // From url(10), hop 10 stays on the first server through a relative location, hop 9 moves to
    // the second by an absolute URL, and the rest stay there.
    const std::string location = n % 2 ? b_.url(next) : next;
    // Hops divisible by three answer 307 and the others 302, so one chain mixes both kinds.
    return redirect(n % 3 ? 302u : 307u, location);
  }
  TestHttpServer a_;
  TestHttpServer b_;
};

TEST_F(HttpTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  RedirectChain chain;
  // Ten redirects mean eleven requests, the last being /hop/0. The body ends in a space because a
  // GET has no body to echo.
  auto ten = get(chain.url(10), limits(5s));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->status, 200u);
  EXPECT_EQ(ten->body, "arrived GET ");

  auto eleven = get(chain.url(11), limits(5s));
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().find("too many redirects"), std::string::npos) << eleven.error();

  // With a limit of 0 the request fails, whereas with following turned off the redirect itself is
  // returned as the answer.
  auto none = get(chain.url(1), limits(5s, 4u << 20, 0));
  EXPECT_FALSE(none.ok());
}

// After 302 and 303 the POST goes on as a GET without its body, which is why "GET " ends in a
// space. After 307 and 308 both method and body are sent again.
TEST_F(HttpTest, RedirectMethodRules) {
  struct Case {
    unsigned status;
    std::string expect;  // what the final hop saw
  };
  const std::vector<Case> cases = {
      {303, "GET "},
      {302, "GET "},
      {307, "POST payload"},
      {308, "POST payload"},
  };
  for (const auto& c : cases) {
    TestHttpServer server("127.0.0.1", 0, [&](const ServerRequest& r) {
      if (r.target == "/start") {
        return redirect(c.status, "end");
      }
      return answer(200, r.method + " " + r.body);
    });
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/start");
    req.body = "payload";
    auto r = send(req, limits(2s));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, c.expect) << c.status;
  }
}

// A relative Location resolves against the URL that answered with it, dot
// segments removed, as the release check follows its redirects.
TEST_F(HttpTest, RelativeRedirectsResolveAgainstTheAnsweringUrl) {
  struct Case {
    const char* location;
    const char* arrived;  // the target the last hop was asked for
  };
  const std::vector<Case> cases = {
      {"end", "/a/b/end"},           {"./end", "/a/b/end"},      {"../end", "/a/end"},
      {"../../c/./end", "/c/end"},   {"../../../end", "/end"},  // never above the root
      {"/c/../end?x=1", "/end?x=1"}, {"?x=2", "/a/b/start?x=2"}, {"end#part", "/a/b/end"},
  };
  for (const auto& c : cases) {
    TestHttpServer server("127.0.0.1", 0, [&](const ServerRequest& r) {
      // The location "?x=2" leads back to the same path, so that one target must answer; otherwise
      // its case would redirect in a circle. The base is the folder of the answering URL: "../end"
      // from /a/b/start goes up from /a/b/ to /a/end.
      if (r.target.starts_with("/a/b/start") && r.target != "/a/b/start?x=2") {
        return redirect(302, c.location);
      }
      return answer(200, r.target);
    });
    auto r = get(server.url("/a/b/start"), limits(2s));
    ASSERT_TRUE(r.ok()) << c.location << ": " << r.error();
    EXPECT_EQ(r->body, c.arrived) << c.location;
  }
}

TEST_F(HttpTest, BodyLimitStopsAHugeBody) {
  TestHttpServer server("127.0.0.1", 0, [](const ServerRequest& r) {
    // 8 MiB for /huge, exactly the limit for /edge.
    return filler(r.target == "/huge" ? 8u << 20 : 1u << 20);
  });
  auto huge = get(server.url("/huge"), limits(5s, 1u << 20));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("larger than"), std::string::npos) << huge.error();

  // Without a Content-Length the limit holds while the body streams in.
  TestHttpServer streaming("127.0.0.1", 0, [](const ServerRequest& r) {
    ServerReply reply = filler(r.target == "/huge" ? 8u << 20 : 1000);
    // Without an announced length the client can tell the size only by counting what arrives. The
    // small reply shows that such a body is still read to its end.
    reply.no_length = true;
    return reply;
  });
  auto endless = get(streaming.url("/huge"), limits(5s, 1u << 20));
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().find("larger than"), std::string::npos) << endless.error();
  auto small = get(streaming.url("/small"), limits(5s, 1u << 20));
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->body, std::string(1000, 'x'));

  // The limit is inclusive: a body of exactly 1 MiB is read in full.
  auto edge = get(server.url("/edge"), limits(5s, 1u << 20));
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge->body.size(), 1u << 20);
}

// The string constructor repeats a single character only. The field lines passed here are 8 bytes
// long, so 512 of them make 4096 bytes, as large as the blocks in the other cases.
std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += text;
  }
  return out;
}

// Each peer starts an answer that never ends within any bound of the client's:
// the filler alone is 64 MiB, far more than the client may hold. The request
// must fail with the bound's text, and the process must have grown by far
// less than what the peer sent.
TEST_F(HttpTest, HostilePeersCannotGrowTheMessage) {
  constexpr std::size_t kFiller = 64u << 20;
  // Half what a client without the bound would hold, with room for a
  // sanitizer's own bookkeeping.
  constexpr long kMaxGrowthKib = 32 * 1024;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // An answer holds the text sent first, the block to repeat, and how many bytes of such filler to
  // send.
  struct Case {
    const char* name;
    RawAnswer answer;
    const char* error;  // part of the failure text
  };
  // The size line is hexadecimal and must match the data: 10000 is 65536 bytes. Sixteen such
  // chunks reach the 1 MiB limit exactly and the seventeenth passes it.
  const std::string chunk_64k = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  // In the endless chunk size the digits are all zeros, so the value does not grow and only a
  // bound on the line's length can stop it. The announced length is 64 GiB, more than 32 bits can
  // hold.
  const std::vector<Case> cases = {
      {"endless chunk extension",
       {chunked + "1;ext=", std::string(4096, 'e'), kFiller, ""},
       "chunk header or trailer larger than"},
      {"endless chunk size", {chunked, std::string(4096, '0'), kFiller, ""}, "larger than"},
      {"endless trailer field",
       {chunked + "1\r\nx\r\n0\r\nX-Trailer: ", std::string(4096, 't'), kFiller, ""},
       "chunk header or trailer larger than"},
      {"endless run of trailer fields",
       {chunked + "1\r\nx\r\n0\r\n", repeat("X-T: t\r\n", 512), kFiller, ""},
       "chunk header or trailer larger than"},
      {"endless header field",
       {ok + "X-Long: ", std::string(4096, 'h'), kFiller, ""},
       "header limit exceeded"},
      {"endless run of header fields",
       {ok, repeat("X-H: h\r\n", 512), kFiller, ""},
       "header limit exceeded"},
      {"chunks past the body limit",
       {chunked, chunk_64k, kFiller, ""},
       "response body larger than"},
      {"body without a length past the body limit",
       {ok + "Connection: close\r\n\r\n", std::string(4096, 'b'), kFiller, ""},
       "response body larger than"},
      {"announced length past the body limit",
       {ok + "Content-Length: 68719476736\r\n\r\n", std::string(4096, 'b'), kFiller, ""},
       "response body larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer("127.0.0.1", 0, c.answer);
    // Started once the peer is built, so that the memory for its answer is not counted as the
    // client's growth.
    const PeakRss peak;
    auto r = get(peer.url("/system_state"), limits(5s, 1u << 20));
    const long growth = peak.growth_kib();
    // Printed before the checks, so the numbers are there for a failing case too.
    std::printf("%-45s peak growth %6ld KiB, peer wrote %9zu filler bytes\n", c.name, growth,
                peer.filler_sent());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_LT(growth, kMaxGrowthKib);
  }
}

// The same framing within the bounds still reads: extensions, trailers and
// chunks are legal HTTP.
TEST_F(HttpTest, ChunkedAnswersWithinTheBoundsAreRead) {
  // Chunks of 5 and 1 bytes make "hello!". The extension after the size and the trailer after the
  // last chunk are read past and do not end up in the body.
  RawPeer peer(
      "127.0.0.1", 0,
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=" + std::string(1000, 'v') +
           "\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: " + std::string(1000, 't') + "\r\n\r\n",
       "", 0, ""});
  auto r = get(peer.url("/"), limits(5s, 1u << 20));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "hello!");
}

// The header bound counts the status line too, also when the whole header
// arrives in one piece (it is written in one write here).
TEST_F(HttpTest, TheHeaderBoundCountsTheWholeHeader) {
  constexpr std::size_t kHeaderLimit = 8 * 1024;
  const auto header_of = [](std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    // The fixed parts take 24 and 23 bytes, so a header of 8192 bytes gets 8145 of padding. The
    // subtraction is unsigned, so size must be at least 47.
    return start + std::string(size - start.size() - end.size(), 'p') + end;
  };
  struct Case {
    const char* name;
    std::size_t header;
    bool read;
  };
  // The status line with its line end is 17 bytes. In the last case the rest of the header is
  // exactly at the bound, so a client that left the status line out of its count would accept it.
  const std::vector<Case> cases = {
      {"a header of exactly the bound", kHeaderLimit, true},
      {"a header one byte past the bound", kHeaderLimit + 1, false},
      {"a header a status line past the bound", kHeaderLimit + 17, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer("127.0.0.1", 0, {header_of(c.header) + "ok", "", 0, ""});
    auto r = get(peer.url("/"), limits(5s, 1u << 20));
    if (c.read) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find("header limit exceeded"), std::string::npos) << r.error();
    }
  }
}

// Unless asked to, the client follows no redirect: the redirect is the answer,
// and the place it points at never hears from the client.
TEST_F(HttpTest, RedirectsAreNotFollowedByDefault) {
  TestHttpServer elsewhere("127.0.0.5", 0, [](const ServerRequest&) { return answer(200, "x"); });
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(status);
    TestHttpServer server("127.0.0.1", 0, [&](const ServerRequest&) {
      return redirect(status, elsewhere.url("/other"));
    });
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/start");
    req.body = "payload";
    // Built by hand because limits() would turn redirects on.
    HttpClientOptions options;
    options.timeout = 2s;
    auto r = send(req, options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "");
    // A single request also shows that the client did not repeat the POST.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // Checked after the loop, so it covers all five statuses.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(MakeHttpClient, RefusesOptionsItCannotHonour) {
  HttpClientOptions bad_ca;
  bad_ca.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(make_http_client(bad_ca).ok());
  EXPECT_FALSE(make_http_client(limits(1s, 1024, -1)).ok());
  EXPECT_FALSE(make_http_client(limits(0ms)).ok());
  // The same helper with a sound value is accepted, so the two refusals above come from the -1 and
  // the 0ms.
  EXPECT_TRUE(make_http_client(limits(750ms)).ok());
}

}  // namespace
}  // namespace tolvo::net
