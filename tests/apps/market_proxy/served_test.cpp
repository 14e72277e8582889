// The market proxy in the running test edition, on SQLite and PostgreSQL,
// as a new user and a program holding an API key use it: enabling the app
// gives the user a "market_proxy" connection; a configuration saved with a
// CSV import through curl is listed and toggled; exports in every format
// are fetched through their download links and read by other programs
// (npm hyparquet, python3-openpyxl); the history request is signed with
// openssl and sent by curl; a python3-websockets client subscribes with a
// replay. Another user cannot change the first user's configuration.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <future>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "accessctl/access.hpp"
#include "appcore/market_proxy/config.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "fsbrowse/keys.hpp"
#include "support/loopback_http_server.hpp"
#include "support/served_edition.hpp"
#include "scheduler/scheduler.hpp"
#include "support/ws_peer.hpp"
#include "testedition/fake_exchange.hpp"
#include "testedition/testedition.hpp"
#include "ttl/ttl.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t k2024 = 1'704'067'200;

json Body(const testsupport::RawResponse& r) { return json::parse(r.body, nullptr, false); }

/// Runs `cmd` in a shell; its standard output (standard error joined).
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class MarketProxyServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    // A venue for the live proxy: the fake exchange, with no history.
    venue_->ohlcv = [](const datasrc::core::Command&) {
      return datasrc::core::Response{.Result = true, .Data = json::array()};
    };
    change_program_ = [script = venue_](server::Program program) {
      program.slot_fillers.push_back(
          [script] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, script); });
      return program;
    };
    StartEdition("market_proxy");
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("admin@example.com", "admin", "Secret-pass-1");
    uid_ = UserID("admin@example.com");
    ASSERT_NE(uid_, 0u);
    work_ = server_->Dir() / "client";
    fs::create_directories(work_);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  json Post(testsupport::RawClient& c, const std::string& route, const json& body) {
    return Body(c.Send("POST", "/api/market_proxy" + route, body.dump()));
  }
  /// curl with the admin's session and CSRF token.
  std::string Curl(const std::string& args) {
    return Sh("curl -s -H " + Quote("Cookie: " + admin_->CookieHeader()) + " -H " +
              Quote("X-CSRF-Token: " + Csrf()) + " " + args);
  }
  std::string Csrf() {
    auto res = admin_->Send("GET", "/crumb");
    auto doc = json::parse(res.body, nullptr, false);
    return doc.is_object() ? doc["data"].value("crumb", "") : "";
  }
  /// The hourly export of January, fetched; its local path.
  fs::path Export(std::uint64_t id, const std::string& format, std::string* name = nullptr) {
    json r = Post(*admin_, "/export",
                  {{"id", id}, {"timeframe", "1h"}, {"sort", "asc"}, {"format", format},
                   {"timeRange", {{"startDate", "2024-01-01T00:00:00Z"}, {"endDate", "2024-01-31T23:59:59Z"}}}});
    EXPECT_EQ(r["result"], true) << r;
    const std::string url = r["data"].value("downloadUrl", "");
    EXPECT_EQ(url.rfind("/pubrest/dl/", 0), 0u) << url;
    const fs::path out = work_ / ("dl." + std::string(format == "excel" ? "xlsx" : format));
    const std::string headers = Sh("curl -s -D - -o " + Quote(out.string()) + " " + Quote(Base() + url));
    EXPECT_NE(headers.find("200"), std::string::npos) << headers;
    if (name != nullptr) {
      const std::string mark = "filename*=UTF-8''";
      auto at = headers.find(mark);
      if (at != std::string::npos) *name = headers.substr(at + mark.size(), headers.find('\r', at) - at - mark.size());
    }
    return out;
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* admin_ = nullptr;
  std::uint64_t uid_ = 0;
  fs::path work_;
};

TEST_P(MarketProxyServed, ACandleFileOnlyOnceCandlesAreAskedFor) {
  const fs::path file = server_->Dir() / "appdata" / "market_proxy" / "market_proxy.duckdb";
  auto no_store_tasks = [] {
    for (const char* id : {"market-proxy-flush", "market-proxy-checkpoint"}) {
      auto has = scheduler::Main()->HasTask(id);
      if (!has.ok() || *has) return false;
    }
    return true;
  };
  EXPECT_FALSE(fs::exists(file));
  // Enabling the app and listing configurations touch no candle.
  ASSERT_EQ(Body(admin_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  ASSERT_EQ(Post(*admin_, "/config/list", {{"pagination", {{"page", 1}, {"limit", 10}}}})["result"], true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(no_store_tasks());

  // The first candle requests, several at once, open the file.
  auto own = db::MainDB().First<datasrc::core::Connection>("user_id = ? AND service = ?",
                                                           {uid_, std::string("market_proxy")});
  ASSERT_TRUE(own.ok());
  const std::string saved = Curl("-F " + Quote("config=" + json{{"symbol", "BTC"}, {"connectionId", own->ID},
                                                                {"market", {{"symbol", "BTC-USD"}}},
                                                                {"startDate", "2024-01-01T00:00:00Z"},
                                                                {"enabled", false}}.dump()) +
                                 " " + Quote(Base() + "/api/market_proxy/config/save"));
  ASSERT_EQ(json::parse(saved, nullptr, false)["result"], true) << saved;
  json list = Post(*admin_, "/config/list", {{"pagination", {{"page", 1}, {"limit", 10}}}});
  ASSERT_EQ(list["data"].size(), 1u) << list;
  const std::uint64_t id = list["data"][0]["id"];
  const std::string truncate = "-H 'Content-Type: application/json' -d " + Quote(json{{"id", id}}.dump()) + " " +
                               Quote(Base() + "/api/market_proxy/config/truncate");
  const std::string cmd = "curl -s -H " + Quote("Cookie: " + admin_->CookieHeader()) + " -H " +
                          Quote("X-CSRF-Token: " + Csrf()) + " " + truncate;
  std::vector<std::future<std::string>> truncations;
  for (int i = 0; i < 4; ++i) truncations.push_back(std::async(std::launch::async, [&] { return Sh(cmd); }));
  for (auto& t : truncations) {
    const std::string out = t.get();
    EXPECT_EQ(json::parse(out, nullptr, false)["result"], true) << out;
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(no_store_tasks());
}

TEST_P(MarketProxyServed, AServerThatNeverAskedForCandlesStopsWithoutACandleFile) {
  const fs::path file = server_->Dir() / "appdata" / "market_proxy" / "market_proxy.duckdb";
  ASSERT_EQ(Body(admin_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  admin_ = nullptr;
  auto stopped = server_->Stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped) << stopped->Text();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file.parent_path()));  // the server did run the app
}

TEST_P(MarketProxyServed, ANewUserRecordsImportsExportsAndStreams) {
  // Enabling the app gives the user a connection to the built-in source.
  ASSERT_EQ(Body(admin_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  auto conns = db::MainDB().Count<datasrc::core::Connection>("user_id = ? AND service = ?",
                                                              {uid_, std::string("market_proxy")});
  ASSERT_TRUE(conns.ok());
  EXPECT_EQ(*conns, 1);

  // A configuration with a CSV of January's minutes, every tenth one.
  const fs::path csv = work_ / "DATA.CSV";
  {
    std::ofstream f(csv);
    f << "openTime,open,high,low,close,volume\n";
    for (std::int64_t m = 0; m < 31 * 1440; m += 10) {
      const std::string t = global::Time::FromUnix(k2024 + m * 60).UTC().Format("2006-01-02 15:04:05+00");
      f << t << ",\"" << 40000 + m % 97 << ".5\",\"" << 40100 + m % 97 << "\",\"" << 39900 + m % 97 << "\",\""
        << 40050 + m % 89 << "\",\"1.25\"\n";
    }
  }
  // Recorded from the user's own connection: the proxy's own source, which
  // has no market BTC-USD to give.
  auto own = db::MainDB().First<datasrc::core::Connection>("user_id = ? AND service = ?",
                                                           {uid_, std::string("market_proxy")});
  ASSERT_TRUE(own.ok());
  const json cfg = {{"symbol", "BTC"}, {"connectionId", own->ID}, {"market", {{"symbol", "BTC-USD"}}},
                    {"startDate", "2024-01-01T00:00:00Z"}, {"enabled", false}, {"userId", 999}};
  const std::string saved = Curl("-F " + Quote("config=" + cfg.dump()) + " -F " +
                                 Quote("importFile=@" + csv.string() + ";filename=../../DATA.CSV") + " " +
                                 Quote(Base() + "/api/market_proxy/config/save"));
  EXPECT_EQ(json::parse(saved, nullptr, false)["result"], true) << saved;
  const std::string txt = Curl("-F " + Quote("config=" + json{{"symbol", "ETH"}}.dump()) + " -F " +
                               Quote("importFile=@" + csv.string() + ";filename=data.txt") + " " +
                               Quote(Base() + "/api/market_proxy/config/save"));
  EXPECT_EQ(json::parse(txt, nullptr, false)["data"], "Only .parquet and .csv files are supported") << txt;
  // No upload copy is left behind.
  for (const auto& e : fs::directory_iterator(server_->Dir() / "appdata" / "market_proxy")) {
    EXPECT_EQ(e.path().filename().string().rfind("import_", 0), std::string::npos) << e.path();
  }

  json list = Post(*admin_, "/config/list", {{"pagination", {{"page", 1}, {"limit", 1}}}});
  ASSERT_EQ(list["result"], true) << list;
  ASSERT_EQ(list["data"].size(), 2u);  // every configuration, whatever the page
  json btc;
  for (const auto& e : list["data"]) {
    if (e["symbol"] == "BTC") btc = e;
  }
  EXPECT_EQ(btc["userId"], uid_);  // never the body's
  EXPECT_EQ(btc["state"], "");
  EXPECT_EQ(btc["candleCount"], 31 * 144);
  EXPECT_EQ(btc["oldest"], "2024-01-01T00:00:00Z");
  const std::uint64_t id = btc["id"];
  EXPECT_EQ(Post(*admin_, "/config/list", json::object())["code"], 1009);

  // Exports: the names, the formats, the readers.
  std::string name;
  fs::path xlsx = Export(id, "excel", &name);
  EXPECT_EQ(name, "BTC_1h_2024-01-01_to_2024-01-31.xlsx");
  const std::string py = Sh("/usr/bin/python3 -c " +
                            Quote("import openpyxl,sys\nwb=openpyxl.load_workbook(sys.argv[1])\nws=wb['Sheet1']\n"
                                  "print(ws.auto_filter.ref, ws.freeze_panes, ws.max_row, ws.max_column, "
                                  "type(ws['B2'].value).__name__, ws['A1'].value)") +
                            " " + Quote(xlsx.string()));
  EXPECT_EQ(py, "A1:F1 A2 745 6 str openTime\n");  // a header and 744 hours, every cell text
  fs::path parquet = Export(id, "parquet");
  const std::string js = Sh(
      "cd " + Quote(std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws") + " && node --input-type=module -e " +
      Quote("import {parquetReadObjects} from 'hyparquet';import fs from 'fs';"
            "const b=fs.readFileSync(process.argv[1]);const ab=b.buffer.slice(b.byteOffset,b.byteOffset+b.length);"
            "const rows=await parquetReadObjects({file:ab});const cols=Object.keys(rows[0]);"
            "let asc=true;for(let i=1;i<rows.length;i++){if(rows[i].openTime<=rows[i-1].openTime)asc=false;}"
            "console.log(cols.length, rows.length, asc, typeof rows[0].open, rows[0].open);") +
      " " + Quote(parquet.string()));
  EXPECT_EQ(js.substr(0, js.find(' ', js.find(' ', js.find(' ', js.find(' ') + 1) + 1) + 1)),
            "6 744 true string")
      << js;
  fs::path plain = Export(id, "csv");
  EXPECT_GT(fs::file_size(plain), 0u);

  // The download link lapses after ten minutes.
  json again = Post(*admin_, "/export", {{"id", id}, {"timeframe", "1h"}, {"sort", "desc"}, {"format", "csv"}});
  const std::string url = again["data"].value("downloadUrl", "");
  // Ten minutes from its creation, as stored; then moved to the creation.
  auto rows = db::MainDB().Query("SELECT ttl, created_at FROM ttl_downloads WHERE download_id = ?",
                                 {url.substr(url.rfind('/') + 1)});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  auto ttl_at = global::ParseRFC3339(rows->rows[0][0].String());
  auto made = global::ParseRFC3339(rows->rows[0][1].String());
  ASSERT_TRUE(ttl_at.ok() && made.ok()) << rows->rows[0][0].String();
  EXPECT_EQ(ttl_at->Sub(*made), std::chrono::minutes(10));
  auto later = db::MainDB().Exec("UPDATE ttl_downloads SET ttl = created_at");
  EXPECT_TRUE(later.ok()) << later.error().Text();
  ttl::Default().Cleanup();
  // The server answers unknown GETs with the web client's page: no file.
  const std::string gone = Sh("curl -s -D - " + Quote(Base() + url));
  EXPECT_EQ(gone.find("attachment"), std::string::npos) << gone.substr(0, 300);
  EXPECT_EQ(gone.find("openTime"), std::string::npos);
  EXPECT_EQ(Post(*admin_, "/export", {{"id", id}, {"timeframe", "1h"}, {"sort", "up"}, {"format", "csv"}})["data"],
            "Sort must be 'asc' or 'desc'");

  // Toggle switches the proxy on: its row is enabled and it runs (into
  // ERROR, as its source has no such market).
  json toggled = Post(*admin_, "/config/toggle", {{"id", id}});
  EXPECT_EQ(toggled["result"], true) << toggled;
  json health = Body(admin_->Send("GET", "/api/market_proxy/health"));
  ASSERT_EQ(health["result"], true) << health;
  EXPECT_EQ(health["data"]["appEnabled"], true);
  EXPECT_EQ(health["data"]["proxyCount"], 2);

  // A second user whose role may use the app sees the configurations but
  // cannot change them.
  testsupport::RawClient other(server_->Port());
  other.SignUpAndIn("other@example.com", "other", "Secret-pass-2");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"other@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_FALSE(accessctl::SetRoleApps(static_cast<std::uint64_t>(role->rows[0][0].Int()), {"market_proxy"}));
  auto en = other.Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})");
  ASSERT_EQ(Body(en)["result"], true) << en.body;
  EXPECT_EQ(Post(other, "/config/truncate", {{"id", id}})["data"], "Config not found");
  EXPECT_EQ(Post(other, "/config/toggle", {{"id", id}})["data"], "Config not found");
  EXPECT_EQ(Post(other, "/config/delete", {{"id", id}})["data"], "Config not found");
  EXPECT_EQ(Post(other, "/config/list", {{"pagination", {{"page", 1}, {"limit", 10}}}})["data"].size(), 2u);

  // The history request, signed with openssl and sent with curl.
  auto key = externalapi::GetManager()->Keys().CreateAPIKey(
      {.name = "reader", .scopes = {"market_proxy.ohlcv.history", "market_proxy.ohlcv.stream"}, .user_id = uid_});
  ASSERT_TRUE(key.ok()) << key.error().Text();
  auto signed_post = [&](const json& body, int later_s) {
    const std::string path = "/extapi/market_proxy/v1/ohlcv/history";
    const std::string ts = std::to_string(global::Time::Now().Unix() + later_s);
    const std::string text = body.dump();
    const std::string sig = Sh("printf '%s' " + Quote(ts + "POST" + path + text) +
                               " | openssl dgst -sha256 -hmac " + Quote(key->Secret) + " | sed 's/^.*= //'");
    return json::parse(Sh("curl -s -X POST -H 'Content-Type: application/json' -H " + Quote("X-API-Key: " + key->Key) +
                          " -H " + Quote("X-Timestamp: " + ts) + " -H " +
                          Quote("X-Signature: " + sig.substr(0, sig.find('\n'))) + " --data-binary " + Quote(text) +
                          " " + Quote(Base() + path)),
                       nullptr, false);
  };
  json h = signed_post({{"market", "BTC"}, {"timeframe", "10m"}, {"from", k2024}, {"to", k2024 + 1499 * 60},
                        {"limit", 100}},
                       0);
  ASSERT_EQ(h["result"], true) << h;
  EXPECT_EQ(h["data"]["hasMore"], true);  // 150 candles in the range
  EXPECT_EQ(h["data"]["count"], 100);
  EXPECT_EQ(h["data"]["oldestOpen"], k2024);
  EXPECT_FALSE(h["data"]["ohlcv"][0].contains("isClosed"));
  json none = signed_post({{"market", "BTC"}, {"timeframe", "1m"}, {"from", k2024 - 7200}, {"to", k2024 - 3600}}, 1);
  EXPECT_EQ(none["data"]["ohlcv"], nullptr) << none;
  EXPECT_EQ(none["data"]["count"], 0);

  // A live proxy on the venue reaches READY.
  datasrc::core::Connection venue{.Label = "venue", .UserID = uid_, .Type = "builtin", .Service = "venue",
                                  .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), venue));
  const json live_cfg = {{"symbol", "LIVE"}, {"connectionId", venue.ID}, {"market", {{"symbol", "BTC-USD"}}},
                         {"startDate", global::Time::Now().Add(-std::chrono::seconds(30)).UTC().String()},
                         {"enabled", true}};
  const std::string live_saved =
      Curl("-F " + Quote("config=" + live_cfg.dump()) + " " + Quote(Base() + "/api/market_proxy/config/save"));
  ASSERT_EQ(json::parse(live_saved, nullptr, false)["result"], true) << live_saved;
  json live_health;
  for (int i = 0; i < 200; ++i) {
    live_health = Body(admin_->Send("GET", "/api/market_proxy/health"))["data"];
    if (live_health.value("runningCount", 0) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(live_health["runningCount"], 1) << live_health;

  // The stream: a replay of the last day of January in 1h, one completion
  // frame, the subscription limit and the answers to bad frames.
  const std::string client = R"PY(
import asyncio, json, sys, time, hmac, hashlib, websockets
port, key, secret = sys.argv[1], sys.argv[2], sys.argv[3]
path = "/extapi/market_proxy/v1/ohlcv/stream"
async def main():
    ts = str(int(time.time()))
    sig = hmac.new(secret.encode(), (ts + "GET" + path).encode(), hashlib.sha256).hexdigest()
    url = "ws://127.0.0.1:%s%s?apiKey=%s&timestamp=%s&signature=%s" % (port, path, key, ts, sig)
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"action": "subscribe", "market": "BTC", "timeframe": "1h", "from": 1706659200}))
        kinds = []
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 10))
            kinds.append(m["type"])
            if m["type"] == "historical_complete":
                break
        print("replay", kinds[0], kinds.count("ohlcv"), kinds[-1])
        for i in range(2, 12):
            await ws.send(json.dumps({"action": "subscribe", "market": "BTC", "timeframe": "%dm" % i}))
        answers = [json.loads(await asyncio.wait_for(ws.recv(), 10)) for _ in range(10)]
        print("limit", answers[-1].get("message"))
        await ws.send("{nope")
        print("bad", json.loads(await asyncio.wait_for(ws.recv(), 10)).get("message"))
        await ws.send(json.dumps({"action": "ping"}))
        print("ping", json.loads(await asyncio.wait_for(ws.recv(), 10)).get("message"))
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"action": "subscribe", "market": "LIVE", "timeframe": "1m"}))
        print("live", json.loads(await asyncio.wait_for(ws.recv(), 10))["type"], flush=True)
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 20))
            if m["type"] == "ohlcv":
                print("frame", m["candle"]["symbol"], m["candle"]["close"], "isClosed" in m["candle"])
                break
asyncio.run(main())
)PY";
  const fs::path script = work_ / "client.py";
  std::ofstream(script) << client;
  auto run = std::async(std::launch::async, [&] {
    return Sh("timeout 60 /usr/bin/python3 " + Quote(script.string()) + " " + std::to_string(server_->Port()) + " " +
              Quote(key->Key) + " " + Quote(key->Secret));
  });
  // Live candles from the venue until the client has seen one. Every open
  // upstream gets them: the live market's may be an older one (the
  // recording's, shared) than those the replay's subscriptions opened.
  std::int64_t t = global::Time::Now().Unix() / 60 * 60;
  while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    std::vector<std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>>> ups;
    {
      std::lock_guard lk(venue_->mu);
      ups = venue_->upstreams;
    }
    for (const auto& up : ups) {
      (void)up->TrySend(datasrc::core::StreamData{
          .StreamID = "up",
          .Data = {{"openTime", t}, {"open", "1"}, {"high", "2"}, {"low", "0.5"}, {"close", "1.75"}, {"volume", "3"}}});
    }
  }
  const std::string out = run.get();
  EXPECT_NE(out.find("live subscribed"), std::string::npos) << out;
  EXPECT_NE(out.find("frame LIVE 1.75 False"), std::string::npos) << out;
  EXPECT_NE(out.find("replay subscribed 24 historical_complete"), std::string::npos) << out;
  EXPECT_NE(out.find("limit Maximum subscriptions (10) reached"), std::string::npos) << out;
  EXPECT_NE(out.find("bad Invalid JSON"), std::string::npos) << out;
  EXPECT_NE(out.find("ping Unknown action: ping"), std::string::npos) << out;

  // Saving over the running configuration stops (disabled) or restarts it.
  json over = cfg;
  over["id"] = id;
  over["enabled"] = false;
  const std::string stopped =
      Curl("-F " + Quote("config=" + over.dump()) + " " + Quote(Base() + "/api/market_proxy/config/save"));
  EXPECT_EQ(json::parse(stopped, nullptr, false)["result"], true) << stopped;
  json after_save = Body(admin_->Send("GET", "/api/market_proxy/health"));
  for (const auto& p : after_save["data"]["proxies"]) {
    if (p["symbol"] == "BTC") {
      EXPECT_EQ(p["state"], "disabled") << after_save;
    }
  }
  EXPECT_EQ(Post(*admin_, "/config/list", {{"pagination", {{"page", 1}, {"limit", 10}}}})["data"][0]["userId"], uid_);
}

// A user records only through connections of their own: naming the
// administrator's connection is refused at save, and a row that names it
// all the same (written to the table directly) is refused when its proxy
// would start (toggle, enabling the app), and nothing reaches the
// administrator's venue.
TEST_P(MarketProxyServed, AUserRecordsOnlyThroughTheirOwnConnections) {
  datasrc::core::Connection admins{.Label = "venue", .UserID = uid_, .Type = "builtin", .Service = "venue",
                                   .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), admins));
  ASSERT_EQ(Body(admin_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  testsupport::RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-2");
  auto role = db::MainDB().Query("SELECT id, role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  const auto bob_id = static_cast<std::uint64_t>(role->rows[0][0].Int());
  ASSERT_FALSE(accessctl::SetRoleApps(static_cast<std::uint64_t>(role->rows[0][1].Int()), {"market_proxy"}));
  ASSERT_EQ(Body(bob.Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  const std::string bob_csrf = [&] {
    auto doc = json::parse(bob.Send("GET", "/crumb").body, nullptr, false);
    return doc.is_object() ? doc["data"].value("crumb", "") : "";
  }();
  auto bob_save = [&](const json& cfg) {
    return json::parse(Sh("curl -s -H " + Quote("Cookie: " + bob.CookieHeader()) + " -H " +
                          Quote("X-CSRF-Token: " + bob_csrf) + " -F " + Quote("config=" + cfg.dump()) + " " +
                          Quote(Base() + "/api/market_proxy/config/save")),
                       nullptr, false);
  };
  const json start = global::Time::Now().Add(-std::chrono::minutes(5)).UTC().String();
  struct Case {
    const char* name;
    std::uint64_t connection;
  };
  const Case cases[] = {
      {"the administrator's connection", admins.ID},
      {"an unknown connection", admins.ID + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json refused = bob_save({{"symbol", "STOLEN"}, {"connectionId", c.connection},
                             {"market", {{"symbol", "BTC-USD"}}}, {"startDate", start}, {"enabled", true}});
    EXPECT_EQ(refused, json::parse(R"({"result":false,"data":"Connection not found","code":1018})")) << refused;
    EXPECT_EQ(*db::MainDB().Count<market_proxy::Config>(), 0);
  }
  // Bob's own connection of the same venue is fine.
  datasrc::core::Connection bobs{.Label = "venue", .UserID = bob_id, .Type = "builtin", .Service = "venue",
                                 .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), bobs));
  json mine = bob_save({{"symbol", "MINE"}, {"connectionId", bobs.ID}, {"market", {{"symbol", "BTC-USD"}}},
                        {"startDate", start}, {"enabled", false}});
  EXPECT_EQ(mine["result"], true) << mine;
  // Over his own row he may not switch to the administrator's either.
  auto row = db::MainDB().First<market_proxy::Config>("symbol = ?", {std::string("MINE")});
  ASSERT_TRUE(row.ok());
  json over = bob_save({{"id", row->ID}, {"symbol", "MINE"}, {"connectionId", admins.ID},
                        {"market", {{"symbol", "BTC-USD"}}}, {"startDate", start}, {"enabled", true}});
  EXPECT_EQ(over["code"], 1018) << over;
  EXPECT_EQ(db::MainDB().First<market_proxy::Config>("symbol = ?", {std::string("MINE")})->ConnectionID, bobs.ID);

  // A row naming the administrator's connection, written directly.
  market_proxy::Config foreign;
  foreign.UserID = bob_id;
  foreign.Symbol = "FOREIGN";
  foreign.ConnectionID = admins.ID;
  foreign.Market.Instrument.Symbol = "BTC-USD";
  foreign.StartDate = global::Time::Now().Add(-std::chrono::minutes(5)).UTC();
  foreign.CreatedAt = global::Time::Now().UTC();
  foreign.Enabled = false;
  ASSERT_FALSE(db::MainDB().Insert(foreign));
  json toggled = Post(bob, "/config/toggle", {{"id", foreign.ID}});
  EXPECT_EQ(toggled, json::parse(R"({"result":false,"data":"Connection not found","code":1018})")) << toggled;
  EXPECT_FALSE(db::MainDB().First<market_proxy::Config>("id = ?", {foreign.ID})->Enabled);
  // Stored enabled: neither enabling the app again nor a restart starts it.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE market_proxy_config SET enabled = ? WHERE id = ?", {true, foreign.ID}).ok());
  ASSERT_EQ(Body(bob.Send("POST", "/api/apps/disable", R"({"appId":"market_proxy"})"))["result"], true);
  ASSERT_EQ(Body(bob.Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  auto state = [&] {
    json health = Body(admin_->Send("GET", "/api/market_proxy/health"))["data"];
    for (const auto& p : health["proxies"]) {
      if (p["symbol"] == "FOREIGN") return p["state"].get<std::string>();
    }
    return std::string("absent");
  };
  EXPECT_EQ(state(), "STOPPED");  // enabled, but no proxy runs for it
  EXPECT_EQ(venue_->calls.load(), 0) << "the administrator's venue was asked on Bob's behalf";
}

// Candles imported from a file belong to a configuration that names no
// connection: it is stored, switched on and off like any other, and no
// proxy records for it (nothing to record from), so it reads "STOPPED".
TEST_P(MarketProxyServed, ImportedCandlesWithoutAConnectionAreSwitchedOnWithoutRecording) {
  ASSERT_EQ(Body(admin_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  const fs::path csv = work_ / "imported.csv";
  {
    std::ofstream f(csv);
    f << "openTime,open,high,low,close,volume\n";
    for (std::int64_t m = 0; m < 30; ++m) {
      f << global::Time::FromUnix(k2024 + m * 60).UTC().Format("2006-01-02 15:04:05+00") << ",\"1\",\"2\",\"0.5\",\"1.5\",\"3\"\n";
    }
  }
  const json cfg = {{"symbol", "IMPORTED"}, {"connectionId", 0}, {"startDate", "2024-01-01T00:00:00Z"},
                    {"enabled", false}};
  const std::string saved = Curl("-F " + Quote("config=" + cfg.dump()) + " -F " +
                                 Quote("importFile=@" + csv.string()) + " " +
                                 Quote(Base() + "/api/market_proxy/config/save"));
  ASSERT_EQ(json::parse(saved, nullptr, false)["result"], true) << saved;
  auto row = db::MainDB().First<market_proxy::Config>("symbol = ?", {std::string("IMPORTED")});
  ASSERT_TRUE(row.ok());
  auto entry = [&](const std::string& symbol) {
    json health = Body(admin_->Send("GET", "/api/market_proxy/health"))["data"];
    for (const auto& p : health["proxies"]) {
      if (p["symbol"] == symbol) return p;
    }
    return json();
  };

  json on = Post(*admin_, "/config/toggle", {{"id", row->ID}});
  EXPECT_EQ(on, json::parse(R"({"result":true,"data":null,"code":0})")) << on;
  EXPECT_TRUE(db::MainDB().First<market_proxy::Config>("id = ?", {row->ID})->Enabled);
  EXPECT_EQ(entry("IMPORTED"), json::parse(R"({"id":)" + std::to_string(row->ID) +
                                           R"(,"connectionId":0,"symbol":"IMPORTED","state":"STOPPED","enabled":true})"));
  json list = Post(*admin_, "/config/list", {{"pagination", {{"page", 1}, {"limit", 10}}}});
  ASSERT_EQ(list["data"].size(), 1u) << list;
  EXPECT_EQ(list["data"][0]["state"], "STOPPED");
  EXPECT_EQ(list["data"][0]["candleCount"], 30);

  json off = Post(*admin_, "/config/toggle", {{"id", row->ID}});
  EXPECT_EQ(off, json::parse(R"({"result":true,"data":null,"code":0})")) << off;
  EXPECT_FALSE(db::MainDB().First<market_proxy::Config>("id = ?", {row->ID})->Enabled);
  EXPECT_EQ(entry("IMPORTED")["state"], "disabled");

  // Saved enabled from the start: stored, and no proxy.
  const json enabled = {{"symbol", "IMPORTED2"}, {"connectionId", 0}, {"startDate", "2024-01-01T00:00:00Z"},
                        {"enabled", true}};
  const std::string second =
      Curl("-F " + Quote("config=" + enabled.dump()) + " " + Quote(Base() + "/api/market_proxy/config/save"));
  EXPECT_EQ(json::parse(second, nullptr, false), json::parse(R"({"result":true,"data":null,"code":0})")) << second;
  EXPECT_EQ(entry("IMPORTED2")["state"], "STOPPED");
  EXPECT_EQ(entry("IMPORTED2")["enabled"], true);
  EXPECT_EQ(venue_->calls.load(), 0);
}

// The exchange test plugin installed as an administrator installs it, its
// REST calls and stream on loopback servers: a proxy on a connection of it
// fills its (short) gap and reaches READY on the plugin's live stream.
TEST_P(MarketProxyServed, AProxyOnTheExchangeTestPluginReachesReady) {
  testsupport::WsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << peer.why();
  testsupport::LoopbackHTTPServer rest([](const testsupport::Request&) { return testsupport::Reply{.body = "[]"}; });
  if (std::to_string(rest.Port()).size() != 5 || std::to_string(peer.Port()).size() != 5) {
    GTEST_SKIP() << "the plugin's placeholder ports have five digits";
  }
  fs::create_directories(server_->Dir() / "picker" / "incoming");
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, (server_->Dir() / "picker").string()));
  std::ifstream in(std::string(TEST_PLUGIN_DIR) + "/exchange.wasm", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  for (const auto& [placeholder, value] : {std::pair{std::string("65535"), std::to_string(rest.Port())},
                                           std::pair{std::string("65534"), std::to_string(peer.Port())}}) {
    for (auto at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at + 5)) {
      bytes.replace(at, 5, value);
    }
  }
  std::ofstream(server_->Dir() / "picker" / "incoming" / "exchange.wasm", std::ios::binary) << bytes;
  json prepared = Body(admin_->Send("POST", "/api/datasrc/plugins/install", json{{"path", "/incoming/exchange.wasm"}}.dump()));
  ASSERT_EQ(prepared["result"], true) << prepared;
  json confirmed = Body(admin_->Send("POST", "/api/datasrc/plugins/install/confirm", prepared["data"]["newPlugin"].dump()));
  ASSERT_EQ(confirmed["result"], true) << confirmed;
  const json config{{"apiKey", "k"}, {"restBase", rest.URL()}, {"wsBase", "ws://127.0.0.1:" + std::to_string(peer.Port())}};
  json saved = Body(admin_->Send("POST", "/api/datasrc/connection/save",
                                 json{{"label", "venue"}, {"category", "cex"}, {"service", "exchange"},
                                      {"pluginId", "exchange"}, {"configuration", config}}
                                     .dump()));
  ASSERT_EQ(saved["result"], true) << saved;
  auto rows = db::MainDB().Query("SELECT id FROM datasrc_connections WHERE service = ?", {"exchange"});
  ASSERT_TRUE(rows.ok() && rows->rows.size() == 1);
  const auto conn_id = static_cast<std::uint64_t>(rows->rows[0][0].Int());

  ASSERT_EQ(Body(admin_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})"))["result"], true);
  const json cfg = {{"symbol", "PLUG"}, {"connectionId", conn_id},
                    {"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}},
                    {"startDate", global::Time::Now().Add(-std::chrono::minutes(5)).UTC().String()}, {"enabled", true}};
  const std::string res = Curl("-F " + Quote("config=" + cfg.dump()) + " " + Quote(Base() + "/api/market_proxy/config/save"));
  ASSERT_EQ(json::parse(res, nullptr, false)["result"], true) << res;
  json health;
  for (int i = 0; i < 300; ++i) {
    health = Body(admin_->Send("GET", "/api/market_proxy/health"))["data"];
    if (health.value("runningCount", 0) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(health["proxies"].size(), 1u) << health;
  EXPECT_EQ(health["proxies"][0]["state"], "READY") << health;
}

INSTANTIATE_TEST_SUITE_P(Engines, MarketProxyServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
