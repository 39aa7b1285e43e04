/*
 * Checks the release lookup in layers: the JSON text of a result, the decoding of a response body,
 * and whole fetches over TLS from servers on loopback. The HTTPS tests share one certificate
 * authority and one server certificate, written into a temporary directory before the first of
 * them runs. Their servers present that certificate, and the client learns of the authority
 * through the CA file named in the release source. Failures are compared as text, since a result
 * carries its error as a string.
 */
#include "release.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "test_support.hpp"

namespace tolvo::release {
namespace {

using namespace std::chrono_literals;
using test::ServerReply;
using test::ServerRequest;
using test::TestHttpServer;
namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

constexpr const char* kPath = "/fun-stuff/corvanel-tolvo/latest.json";

TEST(LatestReleaseJson, CompactInDeclarationOrder) {
  EXPECT_EQ(to_json_text({"v1.4.0", "https://example.invalid/dl"}),
            R"({"version":"v1.4.0","release_page":"https://example.invalid/dl"})");
  // A quote inside a value comes out escaped, and an empty page address is still written as ""
  // instead of being left out.
  EXPECT_EQ(to_json_text({"1.0 \"beta\"", ""}), R"({"version":"1.0 \"beta\"","release_page":""})");
}

TEST(LatestReleaseJson, DefaultSourceIsTheVendorRecordOverHttps) {
  const auto source = default_release_source(Schedule{});
  EXPECT_EQ(source.url, "https://www.corvanel.com/fun-stuff/corvanel-tolvo/latest.json");
  // Scaling the schedule by 0.1 below turns these 10 s into 1 s, which a time-out fixed in the
  // source itself would not do.
  EXPECT_EQ(source.timeout, 10s);
  EXPECT_TRUE(source.extra_ca_file.empty());
  // The time-out is the schedule's.
  EXPECT_EQ(default_release_source(Schedule{}.scaled(0.1)).timeout, 1s);
}

TEST(DecodeLatestRelease, AcceptsAndRejects) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Unknown members, another member order and white space around the object are accepted. A
  // missing, non-string or null field is not, nor is text after the object or an array around it.
  // Duplicate keys are refused even inside a member that is otherwise ignored, as the notes case
  // shows.
  const std::vector<Case> cases = {
      {R"({"version":"v2.0.1","release_page":"https://x/y"})", true},
      {R"( {"release_page":"https://x/y","version":"v2.0.1","date":"2026-01-01","notes":[1,{}]} )"
       "\n",
       true},
      {R"({"version":"v2.0.1"})", false},
      {R"({"release_page":"https://x/y"})", false},
      {R"({"version":2,"release_page":"https://x/y"})", false},
      {R"({"version":null,"release_page":"https://x/y"})", false},
      {R"({"version":"a","version":"b","release_page":"https://x/y"})", false},
      {R"({"version":"a","release_page":"https://x/y","notes":{"k":1,"k":2}})", false},
      {R"({"version":"a","release_page":"https://x/y"} trailing)", false},
      {R"([{"version":"a","release_page":"https://x/y"}])", false},
      {"", false},
      {"<html>", false},
  };
  for (const auto& c : cases) {
    auto r = decode_latest_release(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (!r.ok()) {
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means the error begins with this prefix.
      EXPECT_EQ(r.error().rfind("error decoding response body: ", 0), 0u) << r.error();
    }
  }
  // Index 1 is the row with swapped members and extra ones, so the table's first two rows must
  // keep their places.
  auto r = decode_latest_release(cases[1].body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, "v2.0.1");  // passed through as published, v and all
  EXPECT_EQ(r->release_page, "https://x/y");
}

// A test CA and a server certificate for localhost and 127.0.0.1, made afresh
// for this run with the openssl tool.
class ReleaseOverHttps : public ::testing::Test {
 protected:
  // Runs once for the suite. Any failure returns early with ready_ still false, which makes SetUp
  // skip the tests instead of failing them on a machine without a usable openssl tool.
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/tolvo-release-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      return;
    }
    // Set before the commands run, so that the directory is removed at the end even when one of
    // them fails.
    dir_ = tmpl;
    std::ofstream(dir_ / "ext.cnf") << "basicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n"
                                       "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string d = dir_.string();
    const std::string quiet = " >/dev/null 2>&1";
    // With -nodes the keys are stored unencrypted, so neither openssl nor the server asks for a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: first the authority's key and certificate, then the server's key and
    // signing request, and last the signature, which needs the files of both earlier steps and
    // ext.cnf.
    const std::vector<std::string> steps = {
        "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=Tolvo-Test-CA"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
        "openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=localhost",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf",
    };
    for (const auto& step : steps) {
      if (std::system((step + quiet).c_str()) != 0) {
        return;
      }
    }
    ready_ = true;
  }
  static void TearDownTestSuite() {
    // The path is empty when mkdtemp failed, and then there is nothing to remove. The error_code
    // overload keeps a failed removal from throwing.
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }
  void SetUp() override {
    if (!ready_) {
      GTEST_SKIP() << "the openssl tool could not make a test certificate";
    }
  }

  // Makes a new context for each server from the files of SetUpTestSuite. Loading throws when a
  // file is missing, so it must not be called unless ready_ is set.
  static std::shared_ptr<ssl::context> server_tls() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "server.pem").string());
    ctx->use_private_key_file((dir_ / "server.key").string(), ssl::context::pem);
    return ctx;
  }

  Result<LatestRelease> fetch(const std::string& url, std::chrono::milliseconds timeout = 5s,
                              bool trust_test_ca = true) {
    ReleaseSource source(timeout);
    source.url = url;
    source.extra_ca_file = trust_test_ca ? (dir_ / "ca.pem").string() : std::string();
    // The wait is 30 s longer than the fetch's own time-out, 30.4 s for one of 400 ms, so that the
    // client's time-out is what ends a stuck fetch.
    return test::run_async(pool.get_executor(), fetch_latest_release(source), timeout + 30s);
  }

  static ServerReply answer(unsigned status, std::string body) {
    ServerReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  // Each test gets a fixture object of its own and so a new pool, while the static members below
  // carry the certificate files from one test to the next.
  boost::asio::thread_pool pool{2};
  static inline fs::path dir_;
  static inline bool ready_ = false;
};

TEST_F(ReleaseOverHttps, OutcomeOfEachAnswer) {
  struct Case {
    std::string what;
    ServerReply reply;
    std::string expect;  // result JSON, or the error text
  };
  const std::vector<Case> cases = {
      {"extra members",
       answer(200, R"({"date":"2026-12-01","version":"v1.5.0","notes":"faster",)"
                   R"("release_page":"https://www.corvanel.com/dl"})"),
       R"({"version":"v1.5.0","release_page":"https://www.corvanel.com/dl"})"},
      {"404", answer(404, "gone"), "Version check failed: HTTP 404 Not Found"},
      {"500", answer(500, "{}"), "Version check failed: HTTP 500 Internal Server Error"},
      {"no standard phrase", answer(599, ""),
       "Version check failed: HTTP 599 <unknown status code>"},
      {"missing key", answer(200, R"({"version":"v1.5.0"})"),
       "error decoding response body: missing field `release_page`"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port. The handler refers to the current case, which
    // outlives the server because both end with the iteration.
    TestHttpServer server(
        "127.0.0.1", 0, [&](const ServerRequest&) { return c.reply; }, server_tls());
    auto r = fetch(server.url(kPath, "localhost"));
    EXPECT_EQ(r.ok() ? to_json_text(*r) : r.error(), c.expect) << c.what;
    // Stops the test here if the count is wrong, since the checks below index the first request.
    // It also shows that a 500 is not tried again.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, kPath);
    // The port is part of the Host header because it is not the default one for HTTPS.
    EXPECT_EQ(server.requests()[0].host, "localhost:" + std::to_string(server.port()));
  }
}

TEST_F(ReleaseOverHttps, DuplicateKeyIsADecodingFailure) {
  TestHttpServer server(
      "127.0.0.1", 0,
      [](const ServerRequest&) {
        // All required members are present, so a parser that let the last duplicate win would
        // succeed with v2.
        return answer(200, R"({"version":"v1","release_page":"a","version":"v2"})");
      },
      server_tls());
  auto r = fetch(server.url(kPath, "localhost"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error decoding response body: ", 0), 0u) << r.error();
}

TEST_F(ReleaseOverHttps, CertificateIsVerified) {
  TestHttpServer server(
      "127.0.0.1", 0,
      [](const ServerRequest&) { return answer(200, R"({"version":"v1","release_page":"a"})"); },
      server_tls());
  EXPECT_TRUE(fetch(server.url(kPath, "localhost")).ok());
  // Matches the IP entry of the certificate, where the fetch before it matches the DNS entry.
  EXPECT_TRUE(fetch(server.url(kPath, "127.0.0.1")).ok());
  // Not signed by a root this machine trusts.
  auto untrusted = fetch(server.url(kPath, "localhost"), 5s, false);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("TLS handshake"), std::string::npos) << untrusted.error();
  // Trusted, but issued for another name.
  TestHttpServer elsewhere(
      "127.0.0.3", 0,
      [](const ServerRequest&) { return answer(200, R"({"version":"v1","release_page":"a"})"); },
      server_tls());
  auto wrong_name = fetch(elsewhere.url(kPath));
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().find("TLS handshake"), std::string::npos) << wrong_name.error();
}

TEST_F(ReleaseOverHttps, RedirectsUpToTen) {
  TestHttpServer server(
      "127.0.0.1", 0,
      [](const ServerRequest& r) {
        if (r.target.starts_with("/hop/")) {
          const int n = std::stoi(r.target.substr(5));
          ServerReply hop = answer(302, "");
          // Counts down, so /hop/n costs n redirects: /hop/3 leads to /hop/2, then /hop/1, then
          // the release itself. Starting at /hop/10 thus uses exactly the ten that are allowed,
          // and /hop/11 needs one too many.
          hop.headers = {
              {"Location", n == 1 ? std::string(kPath) : "/hop/" + std::to_string(n - 1)}};
          return hop;
        }
        return answer(200, R"({"version":"v3","release_page":"p"})");
      },
      server_tls());
  auto ten = fetch(server.url("/hop/10", "localhost"), 30s);
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->version, "v3");
  auto eleven = fetch(server.url("/hop/11", "localhost"), 30s);
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().find("too many redirects"), std::string::npos) << eleven.error();
}

TEST_F(ReleaseOverHttps, RedirectToPlainHttpIsRefused) {
  // Has no TLS context and answers with a well-formed release, so a client that followed the
  // redirect would succeed and be noticed. It is declared before the other server because that
  // one's handler refers to it.
  TestHttpServer plain("127.0.0.1", 0, [](const ServerRequest&) {
    return answer(200, R"({"version":"v9","release_page":"http://evil.invalid/"})");
  });
  TestHttpServer server(
      "127.0.0.1", 0,
      [&](const ServerRequest&) {
        ServerReply r = answer(301, "");
        r.headers = {{"Location", plain.url(kPath)}};
        return r;
      },
      server_tls());
  auto r = fetch(server.url(kPath, "localhost"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ReleaseOverHttps, ServerThatNeverAnswersTimesOut) {
  TestHttpServer server(
      "127.0.0.1", 0,
      [](const ServerRequest&) {
        ServerReply r;
        r.hang = true;
        return r;
      },
      server_tls());
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(server.url(kPath, "localhost"), 400ms);  // the 10 s bound, scaled down
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  // The lower bound shows that the fetch really waited and did not fail early for another reason.
  // The upper one leaves room for a slow machine.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 2s);
}

TEST(FetchLatestRelease, ClientThatCannotBeBuiltFailsWithItsText) {
  boost::asio::thread_pool pool{1};
  ReleaseSource source(5s);
  // The address hardly matters: the error has to name the CA file, which a failed connection would
  // not do.
  source.url = "https://localhost:1/x";
  source.extra_ca_file = "/nonexistent/ca.pem";
  auto r = test::run_async(pool.get_executor(), fetch_latest_release(source));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("/nonexistent/ca.pem"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tolvo::release
