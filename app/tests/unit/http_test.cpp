#include "net/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using test::ServerReply;
using test::ServerRequest;
using test::TestHttpServer;

HttpClientOptions limits(std::chrono::milliseconds timeout, std::size_t body_limit = 4u << 20,
                         int max_redirects = 10) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.body_limit = body_limit;
  o.max_redirects = max_redirects;
  return o;
}

ServerReply answer(unsigned status, std::string body) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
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
  r.read_body = false;
  auto res = send(r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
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
  std::vector<std::future<Result<HttpResponse>>> futures;
  for (int i = 0; i < 40; ++i) {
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

TEST_F(HttpTest, NoTimeoutMeansNoDeadline) {
  TestHttpServer server("127.0.0.1", 0,
                        [](const ServerRequest&) { return delayed("eventually", 500ms); });
  auto r = get(server.url("/"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "eventually");
}

// /hop/N redirects to /hop/N-1; /hop/0 answers. Odd hops use an absolute URL on
// another loopback address, even hops a relative one.
class RedirectChain {
 public:
  RedirectChain()
      : a_("127.0.0.1", 0, [this](const ServerRequest& r) { return reply(r); }),
        b_("127.0.0.5", 0, [this](const ServerRequest& r) { return reply(r); }) {}
  std::string url(int hops) const { return a_.url("/hop/" + std::to_string(hops)); }

 private:
  ServerReply reply(const ServerRequest& r) {
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) {
      return answer(200, "arrived " + r.method + " " + r.body);
    }
    const std::string next = "/hop/" + std::to_string(n - 1);
    const std::string location = n % 2 ? b_.url(next) : next;
    return redirect(n % 3 ? 302u : 307u, location);
  }
  TestHttpServer a_;
  TestHttpServer b_;
};

TEST_F(HttpTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  RedirectChain chain;
  auto ten = get(chain.url(10), limits(5s));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->status, 200u);
  EXPECT_EQ(ten->body, "arrived GET ");

  auto eleven = get(chain.url(11), limits(5s));
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().find("too many redirects"), std::string::npos) << eleven.error();

  auto none = get(chain.url(1), limits(5s, 4u << 20, 0));
  EXPECT_FALSE(none.ok());
}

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
    reply.no_length = true;
    return reply;
  });
  auto endless = get(streaming.url("/huge"), limits(5s, 1u << 20));
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().find("larger than"), std::string::npos) << endless.error();
  auto small = get(streaming.url("/small"), limits(5s, 1u << 20));
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->body, std::string(1000, 'x'));

  auto edge = get(server.url("/edge"), limits(5s, 1u << 20));
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge->body.size(), 1u << 20);
}

TEST(MakeHttpClient, RefusesOptionsItCannotHonour) {
  HttpClientOptions bad_ca;
  bad_ca.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(make_http_client(bad_ca).ok());
  EXPECT_FALSE(make_http_client(limits(1s, 1024, -1)).ok());
  EXPECT_FALSE(make_http_client(limits(0ms)).ok());
  EXPECT_TRUE(make_http_client(limits(750ms)).ok());
}

}  // namespace
}  // namespace tolvo::net
