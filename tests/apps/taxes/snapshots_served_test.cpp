// Snapshots over HTTP in the running test edition, on SQLite and
// PostgreSQL: the archive's entries and record lines, the job card's
// progress, a restore that replaces the records in batches of 100, a
// broken archive that leaves the records alone, download and removal, and
// other users' snapshots out of reach.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "archive/zip.hpp"
#include "bgjobs/bgjobs.hpp"
#include "support/wait_until.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using TradeRow = taxes::types::Trade;
using taxes::types::Transfer;

class TaxesSnapshots : public TaxesServed {
 protected:
  fs::path Dir(std::uint64_t user) {
    return server_->Dir() / "appdata" / "brimel_taxes" / "snapshots" / std::to_string(user);
  }
  // The updates of the job card whose id starts with `job`, pushed to the
  // admin room, until one says `status`:
  // their descriptions in order.
  static std::vector<std::string> CardUntil(web::WsClient& sock, const std::string& job, const std::string& status) {
    std::vector<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
      auto m = sock.Receive(std::chrono::seconds(20));
      if (!m.ok()) break;
      const auto at = m->data.find('{');
      if (at == std::string::npos) continue;
      json body = json::parse(m->data.substr(at), nullptr, false);
      if (!body.is_object() || body.value("event", "") != "bgjob-updated") continue;
      const json& card = body["data"];
      if (card.value("id", "").rfind(job, 0) != 0) continue;
      seen.push_back(card.value("description", ""));
      if (card.value("status", "") == status) break;
    }
    return seen;
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Entry(const fs::path& zip, const std::string& name) {
    auto r = archive::ReadFileFromZip(zip.string(), name);
    EXPECT_TRUE(r.ok()) << name;
    if (!r.ok()) return "";
    auto text = (*r)->ReadAll();
    return text.ok() ? *text : "";
  }
};

TEST_P(TaxesSnapshots, ASnapshotHoldsTheUsersRecordsAndRestoresThemInBatches) {
  EXPECT_EQ(Body(admin_->Send("GET", "/api/taxes/snapshots/list"))["data"], json::array()) << "no directory yet";
  std::vector<TradeRow> trades;
  for (int i = 0; i < 250; ++i) {
    TradeRow t;
    t.UserID = uid_;
    t.TxID = "s" + std::to_string(i);
    t.Comment = i == 0 ? "<b>&" : "";
    t.Amount = *taxes::types::Decimal::Parse("1.50");
    t.Status = "manual";
    t.Ts = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC()).Add(std::chrono::minutes(i));
    trades.push_back(std::move(t));
  }
  ASSERT_FALSE(store_.InsertMany(trades));
  for (int i = 0; i < 3; ++i) {
    Transfer t;
    t.UserID = uid_;
    t.TxID = "x" + std::to_string(i);
    t.Asset = "ETH";
    ASSERT_FALSE(taxes::types::InsertTransfer(store_, t));
  }
  TradeRow theirs;
  theirs.UserID = uid_ + 1;
  ASSERT_FALSE(taxes::types::InsertTrade(store_, theirs));

  // The administrator's socket in the room of the job cards.
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->Send("2;default;admin;_OnRoomJoin;0;0;"));
  auto joined = sock->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(joined.ok() && joined->data.rfind("2;", 0) == 0) << (joined.ok() ? joined->data : "no answer");
  ASSERT_EQ(Post("/snapshots/create", {{"comment", "before filing"}})["result"], true);
  auto card = CardUntil(*sock, "taxes:snapshot:", "completed");
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(card.back(), "Snapshot created — 250 trades, 3 transfers");
  EXPECT_NE(std::find(card.begin(), card.end(), "Exporting records 100 / 253"), card.end());

  json list = Body(admin_->Send("GET", "/api/taxes/snapshots/list"));
  ASSERT_EQ(list["data"].size(), 1u) << list;
  const json meta = list["data"][0];
  EXPECT_EQ(meta["trades"], 250);
  EXPECT_EQ(meta["transfers"], 3);
  EXPECT_EQ(meta["comment"], "before filing");
  const std::string created = meta["created"];
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(Dir(uid_))) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const fs::path zip = files[0];
  EXPECT_EQ(meta["size"], fs::file_size(zip));
  auto created_at = global::ParseRFC3339(created);
  ASSERT_TRUE(created_at.ok());
  EXPECT_EQ(zip.filename().string(), created_at->UTC().Format("2006-01-02T15_04_05") + ".zip");

  auto entries = archive::ListZipEntries(zip.string());
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, (std::vector<std::string>{"./", "meta.json", "trades.json", "transfers.json"}));
  const std::string lines = Entry(zip, "trades.json");
  auto stored = store_.Find<TradeRow>("user_id = ?", {uid_}, {.order = "id"});
  ASSERT_TRUE(stored.ok());
  std::string expected;
  for (const auto& t : *stored) expected += rec::ToJSON(t) + "\n";
  EXPECT_EQ(lines, expected);
  EXPECT_NE(lines.find(R"("comment":"\u003cb\u003e\u0026")"), std::string::npos);
  EXPECT_EQ(json::parse(Entry(zip, "meta.json"))["size"], 0);

  // Records added later go; the restored ones keep their ids.
  TradeRow later;
  later.UserID = uid_;
  later.TxID = "later";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, later));
  ASSERT_FALSE(store_.Exec("UPDATE taxes_trade SET comment = 'edited' WHERE id = ?", {trades[1].ID}).error());
  // Any time within the second, in any zone, names the snapshot.
  const std::string shifted = created_at->In(global::FixedZone("", 2 * 3600)).Format("2006-01-02T15:04:05Z07:00");
  ASSERT_EQ(Post("/snapshots/restore", {{"ts", shifted}})["result"], true);
  card = CardUntil(*sock, "taxes:restore:", "completed");
  EXPECT_EQ(card.back(), "Snapshot restored — 250 trades, 3 transfers");
  for (const char* step : {"Restoring records 100 / 253", "Restoring records 200 / 253", "Restoring records 250 / 253",
                           "Restoring records 253 / 253"}) {
    EXPECT_NE(std::find(card.begin(), card.end(), step), card.end()) << step;
  }
  auto back = store_.Find<TradeRow>("user_id = ?", {uid_}, {.order = "id"});
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 250u);
  EXPECT_EQ((*back)[0].ID, trades[0].ID);
  EXPECT_EQ((*back)[1].Comment, "");
  EXPECT_EQ((*back)[0].Comment, "<b>&");
  EXPECT_EQ(*store_.Count<TradeRow>("user_id = ?", {uid_ + 1}), 1) << "another user's records stay";
  EXPECT_EQ(*store_.Count<Transfer>("user_id = ?", {uid_}), 3);
  // New records get ids past the restored ones.
  TradeRow next;
  next.UserID = uid_;
  ASSERT_FALSE(taxes::types::InsertTrade(store_, next));
  EXPECT_GT(next.ID, trades.back().ID);

  // A snapshot whose transfers file is broken fails and changes nothing.
  const fs::path work = own_dir_ / "broken";
  fs::create_directories(work);
  std::ofstream(work / "meta.json") << Entry(zip, "meta.json");
  std::ofstream(work / "trades.json") << Entry(zip, "trades.json");
  std::ofstream(work / "transfers.json") << "[" << Entry(zip, "transfers.json") << "]";
  const global::Time broken_at = created_at->Add(std::chrono::hours(1));
  ASSERT_FALSE(archive::ZipDirectory(work.string(), (Dir(uid_) / (broken_at.UTC().Format("2006-01-02T15_04_05") + ".zip")).string()));
  ASSERT_EQ(Post("/snapshots/restore", {{"ts", broken_at.String()}})["result"], true);
  card = CardUntil(*sock, "taxes:restore:", "failed");
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(card.back().rfind("Failed to restore transfers: decode record: ", 0), 0u) << card.back();
  EXPECT_EQ(*store_.Count<TradeRow>("user_id = ?", {uid_}), 251) << "the records are as they were";

  // Download: a link whose file equals the archive.
  json link = Post("/snapshots/download", {{"ts", created}});
  const std::string url = link["data"]["url"];
  ASSERT_EQ(url.rfind("/pubrest/dl/", 0), 0u) << link;
  auto got = testsupport::RawClient(server_->Port()).Send("GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, ReadAll(zip));
  EXPECT_TRUE(fs::exists(zip)) << "the file stays";

  // Another user's snapshot is out of reach.
  fs::create_directories(Dir(uid_ + 1));
  const global::Time foreign_at = created_at->Add(std::chrono::hours(2));
  fs::copy_file(zip, Dir(uid_ + 1) / (foreign_at.UTC().Format("2006-01-02T15_04_05") + ".zip"));
  for (const char* route : {"/snapshots/restore", "/snapshots/download", "/snapshots/remove"}) {
    json refused = Post(route, {{"ts", foreign_at.String()}});
    EXPECT_EQ(refused["code"], 1018) << route;
    EXPECT_EQ(refused["data"], "Snapshot not found") << route;
  }
  EXPECT_EQ(Body(admin_->Send("GET", "/api/taxes/snapshots/list"))["data"].size(), 2u);

  EXPECT_EQ(Post("/snapshots/remove", {{"ts", created}})["result"], true);
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(Post("/snapshots/download", {{"ts", created}})["data"], "Snapshot not found");
}

// A cancel that lands between the job's read of its card and the job's
// write of it: the write puts "running" back over "cancelled". The job is
// held back here until that has happened (the two snapshot workers wait in
// restores for a trade row the test keeps locked); once it runs it stops
// for the cancel and writes the cancelled card again, and makes no file.
TEST_P(TaxesSnapshots, ACancelledSnapshotDoesNotStayRunning) {
  TradeRow held;
  held.UserID = uid_;
  held.TxID = "held";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, held));
  ASSERT_EQ(Post("/snapshots/create", {{"comment", ""}})["result"], true);
  std::vector<fs::path> zips;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    zips.clear();
    if (fs::exists(Dir(uid_))) {
      for (const auto& e : fs::directory_iterator(Dir(uid_))) zips.push_back(e.path());
    }
    return zips.size() == 1 && Body(admin_->Send("GET", "/api/taxes/snapshots/list"))["data"].size() == 1;
  }));
  json first = Body(admin_->Send("GET", "/api/taxes/snapshots/list"))["data"][0];
  auto first_at = global::ParseRFC3339(first["created"].get<std::string>());
  ASSERT_TRUE(first_at.ok());
  const global::Time second_at = first_at->Add(std::chrono::hours(1));
  fs::copy_file(zips[0], Dir(uid_) / (second_at.UTC().Format("2006-01-02T15_04_05") + ".zip"));
  // The new snapshot is named by its second: it must not be the first's.
  while (global::Time::Now().UTC().Format("2006-01-02T15_04_05") == first_at->UTC().Format("2006-01-02T15_04_05")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    (void)store_.Transaction([&](const db::DB& tx) -> global::Error {
      auto r = tx.Exec("UPDATE taxes_trade SET comment = 'held' WHERE user_id = ?", {uid_});
      locked.set_value();
      release.get_future().wait();
      return r.error();
    });
  });
  locked.get_future().wait();
  ASSERT_EQ(Post("/snapshots/restore", {{"ts", first["created"]}})["result"], true);
  ASSERT_EQ(Post("/snapshots/restore", {{"ts", second_at.String()}})["result"], true);
  ASSERT_EQ(Post("/snapshots/create", {{"comment", "cancelled"}})["result"], true);
  std::string job;
  for (const auto& card : bgjobs::GetManager()->ListByPrefix("taxes:snapshot:")) {
    if (card.Status == bgjobs::kStatusRunning) job = card.ID;
  }
  ASSERT_FALSE(job.empty());
  EXPECT_FALSE(bgjobs::GetManager()->TriggerAction(job, "cancel", ""));
  EXPECT_EQ(bgjobs::GetManager()->Get(job)->Status, bgjobs::kStatusCancelled);
  // The job's own update that read the card before the click.
  EXPECT_FALSE(bgjobs::Update(job).Status(std::string(bgjobs::kStatusRunning)).Description("Exporting trades...").Apply());
  EXPECT_EQ(bgjobs::GetManager()->Get(job)->Status, bgjobs::kStatusRunning);
  release.set_value();
  holder.join();

  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto card = bgjobs::GetManager()->Get(job);
    return card.ok() && card->Status == bgjobs::kStatusCancelled && card->Description == "Cancelled by user";
  })) << bgjobs::GetManager()->Get(job)->Status;
  EXPECT_TRUE(bgjobs::GetManager()->Get(job)->Actions.empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return Body(admin_->Send("GET", "/api/taxes/snapshots/list"))["data"].size() == 2;
  }));
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir(uid_)), fs::directory_iterator()), 2) << "no file for the cancelled one";
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesSnapshots, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
