// The ACME exchange against a scripted loopback CA: refused nonces retried
// with the nonce the refusal carries, polls that wait what Retry-After says,
// a failed authorisation cleaned up and reported, a malformed token never
// presented; and the HTTP-01 listener.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "httpclient/client.hpp"
#include "letsencrypt/acme.hpp"
#include "letsencrypt/http01.hpp"
#include "letsencrypt/internal/pki.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using nlohmann::json;
using testsupport::Reply;
using testsupport::Request;
using namespace std::chrono_literals;

// Time that moves only when someone waits: every wait is recorded and
// passes at once.
class RecordingClock : public clk::Clock {
 public:
  clk::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(clk::TimePoint deadline, std::stop_token) const override {
    std::lock_guard lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    now_ = deadline;
    return true;
  }
  clk::Timer Schedule(clk::TimePoint, std::function<void()>) const override { return {}; }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable clk::TimePoint now_ = clk::FromUnix(1'800'000'000);
  mutable std::vector<std::chrono::milliseconds> waits_;
};

// Records what the exchange asks of a solver.
class FakeSolver : public letsencrypt::acme::Solver {
 public:
  std::string_view ChallengeType() const override { return "http-01"; }
  global::Error Present(const std::string& domain, const std::string& token, const std::string& ka) override {
    presented.push_back(domain + " " + token + " " + ka);
    return {};
  }
  global::Error CleanUp(const std::string& domain, const std::string& token, const std::string&) override {
    cleaned.push_back(domain + " " + token);
    return {};
  }
  std::vector<std::string> presented, cleaned;
};

json Protected(const std::string& body) {
  auto jws = json::parse(body);
  return json::parse(*codec::Base64Decode(jws["protected"].get<std::string>(), codec::kRawURLEncoding));
}

// A CA with one order for one name. `script` decides the poll answers.
class FakeCA {
 public:
  struct Script {
    int bad_nonces_on_account = 0;
    std::string token = "tok_123-abc";
    std::vector<std::string> authz_polls = {"valid"};  // statuses after the challenge starts
    std::string authz_retry_after = "3";
    std::vector<std::string> order_polls = {"valid"};  // statuses after finalize
    std::string order_retry_after = "2";
  };

  explicit FakeCA(Script s) : s_(std::move(s)), server_([this](const Request& r) { return Handle(r); }) {}
  std::string Directory() const { return server_.URL() + "/dir"; }
  std::vector<json> Headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::vector<std::string> NoncesIssued() const {
    std::lock_guard lock(mu_);
    return issued_;
  }

 private:
  Reply WithNonce(Reply r) {
    const std::string n = "nonce" + std::to_string(++next_nonce_);
    issued_.push_back(n);
    r.headers.emplace_back("Replay-Nonce", n);
    return r;
  }
  Reply Json(json body, int status = 200, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply r{.status = status, .reason = status == 200 ? "OK" : status == 201 ? "Created" : "Bad Request",
            .headers = std::move(headers), .body = body.dump()};
    return WithNonce(std::move(r));
  }

  Reply Handle(const Request& r) {
    std::lock_guard lock(mu_);
    const std::string base = server_.URL();
    if (r.target == "/dir") {
      return Reply{.body = json{{"newNonce", base + "/nonce"}, {"newAccount", base + "/acct"},
                                {"newOrder", base + "/order"}, {"revokeCert", base + "/revoke"}}
                               .dump()};
    }
    if (r.target == "/nonce") return WithNonce(Reply{});
    headers_.push_back(Protected(r.body));
    if (r.target == "/acct") {
      if (bad_nonces_sent_ < s_.bad_nonces_on_account) {
        ++bad_nonces_sent_;
        return Json({{"type", "urn:ietf:params:acme:error:badNonce"}, {"detail", "stale"}}, 400);
      }
      return Json({{"status", "valid"}}, 201, {{"Location", base + "/acct/1"}});
    }
    if (r.target == "/order") {
      return Json({{"status", "pending"}, {"authorizations", {base + "/authz/1"}}, {"finalize", base + "/finalize"}},
                  201, {{"Location", base + "/order/1"}});
    }
    if (r.target == "/authz/1") {
      std::string status = "pending";
      if (started_) {
        status = authz_i_ < s_.authz_polls.size() ? s_.authz_polls[authz_i_++] : s_.authz_polls.back();
      }
      json ch = {{"type", "http-01"}, {"url", base + "/chall/1"}, {"token", s_.token}, {"status", status}};
      if (status == "invalid") ch["error"] = {{"detail", "connection refused"}};
      return Json({{"status", status}, {"identifier", {{"type", "dns"}, {"value", "a.example"}}},
                   {"challenges", {ch}}},
                  200, {{"Retry-After", s_.authz_retry_after}});
    }
    if (r.target == "/chall/1") {
      started_ = true;
      return Json({{"status", "processing"}});
    }
    if (r.target == "/finalize" || r.target == "/order/1") {
      std::string status = "processing";
      if (r.target == "/order/1") {
        status = order_i_ < s_.order_polls.size() ? s_.order_polls[order_i_++] : s_.order_polls.back();
      }
      json o = {{"status", status}};
      if (status == "valid") o["certificate"] = base + "/cert/1";
      return Json(o, 200, {{"Retry-After", s_.order_retry_after}});
    }
    if (r.target == "/cert/1") {
      return WithNonce(Reply{.body = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"});
    }
    return Reply{.status = 404, .reason = "Not Found"};
  }

  Script s_;
  mutable std::mutex mu_;
  int next_nonce_ = 0, bad_nonces_sent_ = 0;
  bool started_ = false;
  std::size_t authz_i_ = 0, order_i_ = 0;
  std::vector<json> headers_;
  std::vector<std::string> issued_;
  testsupport::LoopbackHTTPServer server_;
};

class AcmeTest : public ::testing::Test {
 protected:
  letsencrypt::internal::AccountKey key_ = letsencrypt::internal::AccountKey::Generate().value();
  RecordingClock clock_;
  letsencrypt::acme::Client Client(const FakeCA& ca) {
    return letsencrypt::acme::Client({.directory_url = ca.Directory(), .key = &key_, .clock = &clock_});
  }
};

TEST_F(AcmeTest, RefusedNonceIsRetriedWithTheNonceTheRefusalCarried) {
  FakeCA ca({.bad_nonces_on_account = 2});
  auto c = Client(ca);
  ASSERT_FALSE(c.Register(context::Background(), "a@example.org"));
  EXPECT_EQ(c.AccountURL().substr(c.AccountURL().size() - 7), "/acct/1");
  auto headers = ca.Headers();
  auto issued = ca.NoncesIssued();
  ASSERT_EQ(headers.size(), 3u);
  // First from the nonce endpoint, then each retry with the refusal's nonce.
  EXPECT_EQ(headers[0]["nonce"], issued[0]);
  EXPECT_EQ(headers[1]["nonce"], issued[1]);
  EXPECT_EQ(headers[2]["nonce"], issued[2]);
  for (const auto& h : headers) {
    EXPECT_EQ(h["alg"], "ES256");
    EXPECT_TRUE(h.contains("jwk")) << "before the account URL is known";
    EXPECT_FALSE(h.contains("kid"));
  }

  FakeCA stubborn({.bad_nonces_on_account = 100});
  auto refused = Client(stubborn).Register(context::Background(), "a@example.org");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Text().find("badNonce"), std::string::npos) << refused.Text();
  EXPECT_EQ(stubborn.Headers().size(), 11u) << "the first try and ten retries";
}

TEST_F(AcmeTest, PollsWaitWhatRetryAfterSaysAndLaterRequestsUseTheAccountURL) {
  FakeCA ca({.authz_polls = {"pending", "pending", "valid"}, .order_polls = {"processing", "valid"}});
  auto c = Client(ca);
  ASSERT_FALSE(c.Register(context::Background(), "a@example.org"));
  FakeSolver solver;
  auto issued = c.Obtain(context::Background(), {"A.example", "a.example"}, solver);
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  EXPECT_NE(issued->chain_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(issued->key_pem.find("PRIVATE KEY"), std::string::npos);
  // Two pending polls of the authorisation (3 s each), then the order after
  // finalize and one processing poll (2 s each).
  EXPECT_EQ(clock_.Waits(), (std::vector<std::chrono::milliseconds>{3s, 3s, 2s, 2s}));
  ASSERT_EQ(solver.presented.size(), 1u);
  EXPECT_EQ(solver.presented[0], "a.example tok_123-abc tok_123-abc." + key_.Thumbprint());
  EXPECT_EQ(solver.cleaned, (std::vector<std::string>{"a.example tok_123-abc"}));
  auto headers = ca.Headers();
  for (std::size_t i = 1; i < headers.size(); ++i) {
    EXPECT_FALSE(headers[i].contains("jwk")) << i;
    EXPECT_EQ(headers[i]["kid"], c.AccountURL()) << i;
  }
}

TEST_F(AcmeTest, WithoutRetryAfterPollsBackOffFromFiftyMilliseconds) {
  FakeCA ca({.authz_polls = {"pending", "pending", "pending", "valid"}, .authz_retry_after = "",
             .order_polls = {"valid"}, .order_retry_after = "soon"});
  auto c = Client(ca);
  ASSERT_FALSE(c.Register(context::Background(), "a@example.org"));
  FakeSolver solver;
  ASSERT_TRUE(c.Obtain(context::Background(), {"a.example"}, solver).ok());
  EXPECT_EQ(clock_.Waits(), (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 50ms}));
}

TEST_F(AcmeTest, FailedAuthorisationIsCleanedUpAndMalformedTokensAreNeverPresented) {
  {
    FakeCA ca({.authz_polls = {"invalid"}});
    auto c = Client(ca);
    ASSERT_FALSE(c.Register(context::Background(), "a@example.org"));
    FakeSolver solver;
    auto r = c.Obtain(context::Background(), {"a.example"}, solver);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "acme: authorization for a.example is invalid: connection refused");
    EXPECT_EQ(solver.cleaned.size(), 1u);
  }
  for (const char* token : {"../../etc/passwd", "a b", ""}) {
    SCOPED_TRACE(token);
    FakeCA ca({.token = token});
    auto c = Client(ca);
    ASSERT_FALSE(c.Register(context::Background(), "a@example.org"));
    FakeSolver solver;
    auto r = c.Obtain(context::Background(), {"a.example"}, solver);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "acme: challenge token for a.example is malformed");
    EXPECT_TRUE(solver.presented.empty());
  }
}

TEST(HTTP01Solver, AnswersPresentedTokensOnlyAndStopsAfterTheLastCleanUp) {
  const int port = testsupport::FreeLoopbackPort();
  letsencrypt::HTTP01Solver solver(std::to_string(port), "127.0.0.1");
  ASSERT_FALSE(solver.Present("a.example", "tokA", "tokA.thumb"));
  ASSERT_FALSE(solver.Present("b.example", "tokB", "tokB.thumb"));
  EXPECT_EQ(solver.Port(), port);
  httpclient::StdHTTPClient http;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/.well-known/acme-challenge/tokA", 200, "tokA.thumb"},
      {"/.well-known/acme-challenge/tokB", 200, "tokB.thumb"},
      {"/.well-known/acme-challenge/other", 404, ""},
      {"/.well-known/acme-challenge/", 404, ""},
      {"/tokA", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = http.Send({.url = base + c.path});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status_code, c.status);
    if (c.status == 200) EXPECT_EQ(r->body, c.body);
  }
  ASSERT_FALSE(solver.CleanUp("a.example", "tokA", "tokA.thumb"));
  EXPECT_EQ(http.Send({.url = base + "/.well-known/acme-challenge/tokA"})->status_code, 404);
  ASSERT_FALSE(solver.CleanUp("b.example", "tokB", "tokB.thumb"));
  EXPECT_EQ(solver.Port(), 0);
  EXPECT_FALSE(http.Send({.url = base + "/.well-known/acme-challenge/tokB"}).ok()) << "listener closed";

  letsencrypt::HTTP01Solver bad("http", "127.0.0.1");
  EXPECT_EQ(bad.Present("a.example", "t", "t.k").Text(), "could not start the HTTP-01 listener on port http: not a port");
}

}  // namespace
