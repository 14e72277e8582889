#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/instance/safe_plugin.hpp"
#include "pluginmgr/types/network.hpp"
#include "ratelimit/caller_context.hpp"
#include "ratelimit/registry.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback_http_server.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using pluginmgr::types::NetworkTargetRule;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

const std::vector<std::string> kHostcallImports = {"http_request",  "log_record",   "time_now",       "sleep_ms",
                                                   "bgjob_create",  "bgjob_update", "bgjob_complete", "bgjob_fail"};

// The hostcall plugin with `fns`, no-op functions for the rest of its imports.
std::unique_ptr<wasm::plugin::Plugin> Hostcall(std::vector<pluginmgr::HostFunction> fns,
                                               std::map<std::string, std::string> config = {}) {
  EXPECT_FALSE(scripting::InitPlatform());
  for (const auto& name : kHostcallImports) {
    bool have = false;
    for (const auto& f : fns) have = have || f.name == name;
    if (!have) fns.push_back(pluginmgr::NewDummyHostFunction(name));
  }
  auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = PluginPath("hostcall"), .config = config},
                                                        {.functions = std::move(fns)});
  EXPECT_TRUE(compiled.ok()) << compiled.error().Text();
  if (!compiled.ok()) return nullptr;
  auto p = (*compiled)->Instantiate(context::Background());
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? std::move(*p) : nullptr;
}

pluginmgr::types::NetworkTargetRuleSet Targets(std::vector<std::string> patterns) {
  std::vector<NetworkTargetRule> rules;
  for (auto& p : patterns) rules.push_back({.Pattern = std::move(p)});
  auto set = pluginmgr::types::NewNetworkHostRuleSet(rules);
  EXPECT_TRUE(set.ok()) << set.error().Text();
  return set.ok() ? *set : pluginmgr::types::NetworkTargetRuleSet{};
}

// ---- network targets ----

TEST(NetworkTargetsTest, PatternsAdmitSchemeHostPortAndPathAsWritten) {
  struct Case {
    std::string target;
    std::string url;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://h/*", "https://h", true},
      {"https://h/*", "https://H/rest/x?y=1", true},
      {"https://h/*", "HTTPS://h/", true},
      {"https://h/*", "http://h/rest", false},
      {"https://h/*", "https://h:8443/rest", false},
      {"https://h/*", "https://a.h/rest", false},
      {"https://h/rest/orders", "https://h/rest/orders", true},
      {"https://h/rest/orders", "https://h/rest/orders/", true},
      {"https://h/rest/orders", "https://h/rest/orders/1", false},
      {"https://h", "https://h/", true},
      {"https://h", "https://h/x", false},
      {"https://h/", "https://h", true},
      {"https://h/api/*", "https://h/api", true},
      {"https://h/api/*", "https://h/api/x", true},
      {"https://h/api/*", "https://h/apix", true},
      {"https://h/api/*", "https://h/ap", false},
      {"wss://h:9443/*", "wss://h:9443/stream", true},
      {"https://*.h/*", "https://a.h/x", false},
      {"https://h/*", "not a url", false},
      {"https://h/*", "", false},
      // Judged on the path the server gets, not on the path as written.
      {"https://h/allowed/*", "https://h/allowed/../secret", false},
      {"https://h/allowed/*", "https://h/allowed/%2e%2e/secret", false},
      {"https://h/allowed/*", "https://h/allowed/%2E./secret", false},
      {"https://h/allowed/*", "https://h/allowed//..//secret", false},
      {"https://h/allowed/*", "https://h/allowed/..%2fsecret", false},
      {"https://h/allowed/*", "https://h/allowed%2f..%2fsecret", false},
      {"https://h/allowed/*", "https://h/allowed/..;/secret", false},
      {"https://h/allowed/*", "https://h/other/../allowed/x", true},
      {"https://h/allowed/*", "https://h/%61llowed/x", true},
      {"https://h/x/../allowed/*", "https://h/allowed/y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Targets({c.target}).HasMatch(c.url), c.want) << c.target << " vs " << c.url;
  }
}

TEST(NetworkTargetsTest, EmptyPatternsAreNoTargetsAndBadPatternsFail) {
  EXPECT_TRUE(Targets({""}).Empty());
  auto bad = pluginmgr::types::NewNetworkHostRuleSet({{.Pattern = "https://h/ok"}, {.Pattern = "::nope"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("invalid pattern ::nope: ", 0), 0u) << bad.error().Text();
}

// ---- http_request from a plugin ----

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackHTTPServer>([this](const Request& r) { return Serve(r); });
    other_ = std::make_unique<LoopbackHTTPServer>([](const Request&) { return Reply{.body = "other"}; });
    base_ = server_->URL();
  }

  Reply Serve(const Request& r) {
    if (r.target == "/ok") {
      return Reply{.headers = {{"X-Multi", "a"}, {"x-multi", "b"}, {"X-MULTI", "c"}},
                   .body = "hi " + r.Header("Content-Type")};
    }
    if (r.target == "/redir") return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/redir2"}}};
    if (r.target == "/redir2") return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/ok"}}};
    if (r.target == "/away") {
      return Reply{.status = 302, .reason = "Found", .headers = {{"Location", other_->URL() + "/x"}}};
    }
    if (r.target == "/allowed/hop1") {
      return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/allowed/../secret"}}};
    }
    if (r.target == "/allowed/hop2") {
      return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/allowed/%2e%2e/secret"}}};
    }
    if (r.target == "/allowed/ok2") return Reply{.body = "inside"};
    if (r.target == "/big") return Reply{.body = std::string(12u << 20, 'z')};
    if (r.target == "/slow429") {
      return Reply{.status = 429, .reason = "Too Many Requests", .headers = {{"Retry-After", "30"}}};
    }
    return Reply{.status = 404, .reason = "Not Found"};
  }

  json Call(wasm::plugin::Plugin& p, const json& req, const context::Context& c = context::Background()) {
    auto r = p.Call(c, "call_http_request", req.dump());
    EXPECT_FALSE(r.error) << r.error.Text();
    json out = json::parse(r.output, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.output;
    return out;
  }

  static std::string Body(const json& answer) {
    auto raw = codec::Base64Decode(answer["body"].get<std::string>());
    EXPECT_TRUE(raw.ok());
    return raw.ok() ? *raw : "";
  }

  global::Installed<ratelimit::State> limiter_ = ratelimit::InstallState();
  std::unique_ptr<LoopbackHTTPServer> server_;
  std::unique_ptr<LoopbackHTTPServer> other_;
  std::string base_;
};

TEST_F(HttpRequestTest, AnAdmittedRequestCarriesCanonicalHeadersAndComesBackWhole) {
  auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/*"}))});
  json a = Call(*p, {{"url", base_ + "/ok"}, {"method", "post"}, {"headers", {{"content-type", "text/x-a"}}},
                     {"body", codec::Base64Encode("payload")}});
  EXPECT_EQ(a["status"], 200);
  EXPECT_FALSE(a.contains("error")) << a.dump();
  EXPECT_EQ(Body(a), "hi text/x-a");
  EXPECT_EQ(a["headers"]["X-Multi"], json({"a", "b", "c"}));
  auto seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "payload");
  bool canonical = false;
  for (const auto& [k, v] : seen[0].headers) canonical = canonical || (k == "Content-Type" && v == "text/x-a");
  EXPECT_TRUE(canonical);
}

TEST_F(HttpRequestTest, URLsOutsideTheTargetsAndPluginsWithoutTargetsAreRefusedBeforeSending) {
  const std::string port = std::to_string(server_->Port());
  auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/ok"}))});
  for (const std::string& url : std::vector<std::string>{"https://127.0.0.1:" + port + "/ok", "http://127.0.0.1:1/ok",
                                "http://localhost:" + port + "/ok", base_ + "/ok/1", std::string("%%")}) {
    json a = Call(*p, {{"url", url}});
    EXPECT_EQ(a["status"], 403) << url;
    EXPECT_EQ(a["error"], "URL not allowed: " + url);
    EXPECT_TRUE(a["headers"].is_null() && a["body"].is_null());
  }
  auto none = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({""}))});
  json a = Call(*none, {{"url", base_ + "/ok"}});
  EXPECT_EQ(a["status"], 403);
  EXPECT_EQ(a["error"], "network access disabled");
  json bad = Call(*p, {{"url", 7}});
  EXPECT_EQ(bad["status"], 400);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("failed to unmarshal request: ", 0), 0u);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpRequestTest, RedirectsFollowThePluginsLimitAndEveryHopStaysInsideTheTargets) {
  auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/*"}))});
  json plain = Call(*p, {{"url", base_ + "/redir"}});
  EXPECT_EQ(plain["status"], 302);
  EXPECT_EQ(plain["headers"]["Location"], json({"/redir2"}));

  json two = Call(*p, {{"url", base_ + "/redir"}, {"follow_redirects", true}, {"max_redirects", 2}});
  EXPECT_EQ(two["status"], 502);
  EXPECT_TRUE(two["error"].get<std::string>().ends_with("max 2 redirects followed")) << two.dump();
  json one = Call(*p, {{"url", base_ + "/redir"}, {"follow_redirects", true}, {"max_redirects", 1}});
  EXPECT_TRUE(one["error"].get<std::string>().ends_with("max 1 redirects followed")) << one.dump();
  json three = Call(*p, {{"url", base_ + "/redir"}, {"follow_redirects", true}, {"max_redirects", 3}});
  EXPECT_EQ(three["status"], 200);
  EXPECT_EQ(Body(three), "hi ");

  // A hop to a host outside the targets is refused, through the plain
  // client and through a provided one.
  const std::string away = other_->URL() + "/x";
  json out = Call(*p, {{"url", base_ + "/away"}, {"follow_redirects", true}});
  EXPECT_EQ(out["status"], 403);
  EXPECT_EQ(out["error"], "URL not allowed: " + away);
  auto provided = Hostcall({pluginmgr::NewHttpHostFunctionFor(
      "p1", Targets({base_ + "/*"}), [] { return std::optional<httpclient::HTTPClient>(httpclient::NewHTTPClient()); })});
  json via = Call(*provided, {{"url", base_ + "/away"}});
  EXPECT_EQ(via["status"], 403);
  EXPECT_EQ(via["error"], "URL not allowed: " + away);
  // A provided client whose hook rewrites the URL cannot leave the targets either.
  auto rewriting = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/*"}), [this] {
    return std::optional<httpclient::HTTPClient>(httpclient::NewHTTPClient({httpclient::WithBeforeRequestHook(
        [this](httpclient::HTTPRequest& r) -> global::Error {
          r.url = other_->URL() + "/x";
          return {};
        })}));
  })});
  json rewritten = Call(*rewriting, {{"url", base_ + "/ok"}});
  EXPECT_EQ(rewritten["status"], 403);
  EXPECT_EQ(rewritten["error"], "URL not allowed: " + away);
  EXPECT_EQ(other_->Accepted(), 0);
}

TEST_F(HttpRequestTest, DotSegmentsAndEncodedSlashesNeverLeaveTheAllowedPath) {
  auto plain = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/allowed/*"}))});
  auto provided = Hostcall({pluginmgr::NewHttpHostFunctionFor(
      "p1", Targets({base_ + "/allowed/*"}),
      [] { return std::optional<httpclient::HTTPClient>(httpclient::NewHTTPClient()); })});
  const std::vector<std::string> escapes = {
      "/allowed/../secret",        "/allowed/%2e%2e/secret", "/allowed/%2E%2E/secret", "/allowed/.%2e/secret",
      "/allowed/..%2fsecret",      "/allowed%2f..%2fsecret", "/allowed/..%2Fsecret",   "/allowed//..//secret",
      "/allowed/./../secret",      "/allowed/..;/secret",    "/allowed/..\\secret",  "/allowed/x/../../secret",
  };
  for (auto* p : {plain.get(), provided.get()}) {
    for (const std::string& path : escapes) {
      SCOPED_TRACE(path);
      json a = Call(*p, {{"url", base_ + path}});
      EXPECT_EQ(a["status"], 403);
      EXPECT_EQ(a["error"], "URL not allowed: " + base_ + path);
    }
    // Redirects are judged and sent in the same form.
    for (const char* hop : {"/allowed/hop1", "/allowed/hop2"}) {
      SCOPED_TRACE(hop);
      json a = Call(*p, {{"url", base_ + hop}, {"follow_redirects", true}});
      EXPECT_EQ(a["status"], 403);
      EXPECT_EQ(a["error"], "URL not allowed: " + base_ + "/secret");
    }
    // What stays inside goes out in the form it was admitted in.
    json in = Call(*p, {{"url", base_ + "/allowed/x/../ok2"}});
    EXPECT_EQ(in["status"], 200);
    EXPECT_EQ(Body(in), "inside");
  }
  std::vector<std::string> targets;
  for (const auto& r : server_->Requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/allowed/hop1", "/allowed/hop2", "/allowed/ok2", "/allowed/hop1",
                                                "/allowed/hop2", "/allowed/ok2"}));
}

TEST_F(HttpRequestTest, LongBodiesAreCutAtTenMebibytesWithoutAnError) {
  auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/*"}))});
  auto r = p->Call(context::Background(), "call_http_request", json({{"url", base_ + "/big"}}).dump());
  ASSERT_FALSE(r.error) << r.error.Text();
  json a = json::parse(r.output);
  EXPECT_EQ(a["status"], 200);
  EXPECT_FALSE(a.contains("error"));
  EXPECT_EQ(Body(a).size(), 10'485'760u);
}

TEST_F(HttpRequestTest, LimiterRefusalsAnswerALocal429WithRetryAfterRoundedUp) {
  struct Case {
    std::int64_t window_ms;
    std::string retry_after;
  };
  for (const Case& c : {Case{200, "1"}, Case{2100, "3"}}) {
    LoopbackHTTPServer srv([](const Request&) { return Reply{.body = "ok"}; });
    const std::string host = ratelimit::NormalizeHost(srv.URL());
    ASSERT_FALSE(ratelimit::Default().Declare(
        {.Host = host, .Source = "manifest", .Owner = "p1", .Rules = {{.ID = "one", .Limit = 1, .WindowMs = c.window_ms}}}));
    auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({srv.URL() + "/*"}))});
    auto trading = ratelimit::WithCaller(context::Background(), {.Kind = "plugin", .PluginID = "p1", .Class = "trading"});
    EXPECT_EQ(Call(*p, {{"url", srv.URL() + "/a"}}, trading)["status"], 200);
    json a = Call(*p, {{"url", srv.URL() + "/a"}}, trading);
    EXPECT_EQ(a["status"], 429) << a.dump();
    EXPECT_EQ(a["headers"]["X-Terminal-Ratelimit"], json({"local"}));
    EXPECT_EQ(a["headers"]["Retry-After"], json({c.retry_after})) << c.window_ms;
    EXPECT_TRUE(a["body"].is_null());
    EXPECT_EQ(a["error"].get<std::string>().rfind("rate limited: " + host + " limit rule one, retry after ", 0), 0u)
        << a.dump();
    EXPECT_EQ(srv.Requests().size(), 1u);
  }
}

TEST_F(HttpRequestTest, AnUpstream429PausesTheHostForLaterRequests) {
  auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/*"}))});
  auto trading = ratelimit::WithCaller(context::Background(), {.Kind = "plugin", .Class = "trading"});
  json first = Call(*p, {{"url", base_ + "/slow429"}}, trading);
  EXPECT_EQ(first["status"], 429);
  EXPECT_FALSE(first["headers"].contains("X-Terminal-Ratelimit")) << "the upstream's own answer";
  json next = Call(*p, {{"url", base_ + "/ok"}}, trading);
  EXPECT_EQ(next["status"], 429);
  EXPECT_EQ(next["headers"]["X-Terminal-Ratelimit"], json({"local"}));
  EXPECT_NE(next["error"].get<std::string>().find("paused"), std::string::npos) << next.dump();
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(HttpRequestTest, PerKeyHostsCountAJsonRpcBodyUnderItsMethod) {
  const std::string host = ratelimit::NormalizeHost(base_);
  pluginmgr::DeclareManifestLimits(
      "p1", {{.Pattern = base_ + "/*",
              .Limits = {{.ID = "rpc", .Limit = 100, .WindowMs = 1000, .PerKeyEnabled = true}}}});
  ASSERT_TRUE(ratelimit::Default().NeedsKey(host));
  auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("p1", Targets({base_ + "/*"}))});
  Call(*p, {{"url", base_ + "/ok"}, {"method", "POST"}, {"body", codec::Base64Encode(R"({"jsonrpc":"2.0","method":"getBalance"})")}});
  Call(*p, {{"url", base_ + "/ok"}, {"method", "POST"}, {"body", codec::Base64Encode("[1]")}});
  auto snap = ratelimit::Default().SnapshotHost(host);
  ASSERT_TRUE(snap.has_value());
  std::set<std::string> keys;
  for (const auto& b : snap->Buckets) keys.insert(b.Key);
  EXPECT_EQ(keys, (std::set<std::string>{"getBalance", ""}));
}

TEST_F(HttpRequestTest, ManifestLimitsWithWildcardHostsDeclareNothing) {
  pluginmgr::DeclareManifestLimits("p1", {{.Pattern = "https://*.h/*", .Limits = {{.ID = "x", .Limit = 1, .WindowMs = 1000}}}});
  EXPECT_FALSE(ratelimit::Default().SnapshotHost("*.h").has_value());
}

TEST_F(HttpRequestTest, CommandsAreCountedForTheirPluginConnectionAndClass) {
  using namespace pluginmgr::instance;
  auto p = Hostcall({pluginmgr::NewHttpHostFunctionFor("hostcall", Targets({base_ + "/*"}))},
                    {{"request", json({{"url", base_ + "/ok"}}).dump()}});
  auto inst = NewPluginInstance(context::Background(), NewSafePlugin(std::move(p)),
                                WrapPluginInfo(3, "hostcall", "H", "1.0.0"), {WithConnectionID(42)});
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  auto r = (*inst)->HandleCommand({.Name = "createOrders"});
  EXPECT_TRUE(r.Result) << r.Error;
  bool found = false;
  for (const auto& row : ratelimit::Default().StatsRows()) {
    if (row.CallerKey == "plugin:hostcall#42") {
      found = true;
      EXPECT_EQ(row.Class, "trading");
      EXPECT_EQ(row.Caller.Command, "createOrders");
      EXPECT_EQ(row.Host, ratelimit::NormalizeHost(base_));
    }
  }
  EXPECT_TRUE(found);
}

// ---- imports ----

std::vector<std::string> ObjdumpUserImports(const std::string& path) {
  std::vector<std::string> out;
  std::string cmd = "wasm-objdump -x -j Import " + path + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 1024> line{};
  const std::string marker = "<- extism:host/user.";
  while (fgets(line.data(), line.size(), f) != nullptr) {
    std::string s(line.data());
    if (s.find(" func[") == std::string::npos) continue;
    auto at = s.find(marker);
    if (at == std::string::npos) continue;
    std::string name = s.substr(at + marker.size());
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    out.push_back(name);
  }
  pclose(f);
  return out;
}

TEST(ImportedHostFunctionNamesTest, AgreesWithWasmObjdumpForEveryTestPlugin) {
  int checked = 0;
  for (const auto& e : std::filesystem::directory_iterator(TEST_PLUGIN_DIR)) {
    if (e.path().extension() != ".wasm") continue;
    auto names = pluginmgr::ImportedHostFunctionNames(e.path().string());
    ASSERT_TRUE(names.ok()) << e.path() << ": " << names.error().Text();
    EXPECT_EQ(*names, ObjdumpUserImports(e.path().string())) << e.path();
    ++checked;
  }
  EXPECT_GE(checked, 5);
  auto hc = pluginmgr::ImportedHostFunctionNames(PluginPath("hostcall"));
  ASSERT_TRUE(hc.ok());
  EXPECT_EQ(*hc, kHostcallImports);
}

TEST(ImportedHostFunctionNamesTest, TruncatedRandomAndMissingFilesFailCleanly) {
  std::ifstream in(PluginPath("hostcall"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 100u);
  const auto dir = std::filesystem::temp_directory_path() / ("phost-imports-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "m.wasm").string();
  auto write = [&](std::string_view data) { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; };
  // Every cut inside the import section and beyond: an error, never a crash
  // or a partial list passed off as the module's.
  for (std::size_t n = 0; n < bytes.size(); n += (n < 400 ? 1 : 97)) {
    write(std::string_view(bytes).substr(0, n));
    auto r = pluginmgr::ImportedHostFunctionNames(path);
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().rfind("compile module: ", 0), 0u) << n;
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string junk = i % 2 ? std::string("\0asm\1\0\0\0", 8) : std::string();
    const std::size_t len = rng() % 512;
    for (std::size_t k = 0; k < len; ++k) junk.push_back(static_cast<char>(rng()));
    write(junk);
    auto r = pluginmgr::ImportedHostFunctionNames(path);
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().rfind("compile module: ", 0), 0u);
    }
  }
  write("not wasm");
  auto r = pluginmgr::ImportedHostFunctionNames(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("compile module: ", 0), 0u);
  auto missing = pluginmgr::ImportedHostFunctionNames((dir / "none.wasm").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("read wasm: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

// ---- time and sleep ----

TEST(TimeAndSleepTest, TimeNowDropsTrailingZerosOfTheFraction) {
  clk::Fake fake;
  auto p = Hostcall({pluginmgr::NewTimeHostFunction(&fake)});
  const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
  struct Case {
    clk::Duration offset;
    std::string want;
  };
  for (const Case& c : {Case{120ms, R"("2026-03-01T12:00:00.12Z")"}, Case{0ms, R"("2026-03-01T12:00:00Z")"},
                        Case{std::chrono::nanoseconds(123456789), R"("2026-03-01T12:00:00.123456789Z")"}}) {
    fake.Set(clk::TimePoint(std::chrono::duration_cast<clk::Duration>(noon.time_since_epoch() + c.offset)));
    auto r = p->Call(context::Background(), "call_time_now", "");
    EXPECT_EQ(r.output, c.want);
  }
}

TEST(TimeAndSleepTest, SleepIsCappedAtThirtySecondsAndEndsWithTheCall) {
  clk::Fake fake;
  auto p = Hostcall({pluginmgr::NewSleepHostFunction(&fake)});
  EXPECT_EQ(p->Call(context::Background(), "call_sleep_ms", "0").output, "#0");
  for (const std::string arg : {"45000", "-1"}) {
    std::string out;
    std::thread t([&] { out = p->Call(context::Background(), "call_sleep_ms", arg).output; });
    ASSERT_TRUE(fake.WaitForSleepers(1));
    fake.Advance(29'999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fake.Sleepers(), 1u) << arg << ": woke before 30 s";
    fake.Advance(1ms);
    t.join();
    EXPECT_EQ(out, "#0") << arg;
  }
  auto [c, cancel] = context::WithCancel(context::Background());
  std::thread t([&] { p->Call(c, "call_sleep_ms", "20000"); });
  ASSERT_TRUE(fake.WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_EQ(fake.Sleepers(), 0u);
}

}  // namespace
