// The blueprint hash against a Python model of its byte form, the bounds on
// blueprint text, the node configuration records, and the instance's state
// changes on both databases.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "concurrency/executor.hpp"
#include "crypto/digest.hpp"
#include "db/db_fixture.hpp"
#include "global/ext_error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "support/temp_dir.hpp"
#include "support/run_process.hpp"

namespace {

using namespace datapipes::types;

std::string Fixtures() { return testsupport::ReadFile(PIPES_BLUEPRINTS); }

TEST(BlueprintHash, MatchesThePythonByteForm) {
  auto python = testsupport::RunProcess({"/usr/bin/python3", PIPES_HASH_SCRIPT}, Fixtures());
  ASSERT_EQ(python.status, 0);
  auto doc = json::Parse(Fixtures());
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> want;
  for (std::size_t start = 0; start < python.out.size();) {
    auto end = python.out.find('\n', start);
    if (end == std::string::npos) end = python.out.size();
    want.push_back(python.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(want.size(), doc->size());
  for (std::size_t i = 0; i < doc->size(); ++i) {
    SCOPED_TRACE((*doc)[i]["name"].get<std::string>());
    auto bp = ParseBlueprint((*doc)[i].dump());
    ASSERT_TRUE(bp.ok()) << bp.error().Text();
    EXPECT_EQ(bp->Hash(), want[i]);
  }
  // The empty blueprint, independently of the model.
  EXPECT_EQ(want[0], crypto::Sha256Hex(R"({"Nodes":null,"Connections":null})").substr(0, 32));
  EXPECT_EQ(want[1], crypto::Sha256Hex(R"({"Nodes":[],"Connections":[]})").substr(0, 32));
}

TEST(BlueprintHash, MovingANodeChangesItRenamingDoesNot) {
  auto doc = json::Parse(Fixtures());
  ASSERT_TRUE(doc.ok());
  auto bp = ParseBlueprint((*doc)[2].dump());
  ASSERT_TRUE(bp.ok());
  std::string before = bp->Hash();
  bp->Name = "renamed";
  bp->Canvas.Scale = 3;
  bp->IsFullyValid = true;
  EXPECT_EQ(bp->Hash(), before);
  (*bp->Nodes)[0].Position.X += 1;
  EXPECT_NE(bp->Hash(), before);
}

TEST(BlueprintText, IsBoundedAndDecodedWithTheNestingCap) {
  std::string deep = R"({"nodes":[{"data":{"config":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}}]}";
  auto too_deep = ParseBlueprint(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().Text().find("JSON nesting deeper than 512 levels"), std::string::npos);

  std::string many = R"({"nodes":[)";
  for (std::size_t i = 0; i <= kMaxBlueprintNodes; ++i) many += (i ? ",{}" : "{}");
  many += "]}";
  auto too_many = ParseBlueprint(many);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Text(), "blueprint has 1001 nodes, more than 1000");

  EXPECT_FALSE(ParseBlueprint(std::string(kMaxBlueprintBytes + 1, ' ')).ok());
  EXPECT_FALSE(ParseBlueprint(R"({"nodes":"not a list"})").ok());
}

TEST(BlueprintRecords, FindNodesByTypeAndValidate) {
  auto doc = json::Parse(Fixtures());
  ASSERT_TRUE(doc.ok());
  auto bp = ParseBlueprint((*doc)[2].dump());
  ASSERT_TRUE(bp.ok());
  auto found = bp->FindNodesByType("csvWriter");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Id, "n2");
  EXPECT_TRUE(bp->FindNodesByType("nope").empty());
  auto v = bp->Validate();
  EXPECT_FALSE(v.err);
  EXPECT_FALSE(v.fields.has_value());
  // The owner is not in the JSON.
  bp->UserID = 42;
  EXPECT_EQ(rec::ToValue(*bp).contains("userId"), false);
  EXPECT_EQ(rec::ToValue(*bp)["nodes"][1]["pluginConfig"]["pluginId"], "p&q");
  EXPECT_FALSE(rec::ToValue(*bp)["nodes"][0].contains("pluginConfig"));
}

TEST(NodeConfigs, ParseDecodesChecksAndReportsFields) {
  struct Case {
    std::string name;
    std::function<ParseResult(const json::Value&)> parse;
    std::string config;
    std::string err;       // empty: success; else a prefix of the error
    std::string fields;    // JSON of the field map, empty for none
    std::function<void()> check;
  };
  NotificationConfig note;
  PluginNodeConfig plugin;
  CSVWriterConfig csv;
  auto parse_note = [&](const json::Value& c) { note = {}; return note.Parse(c); };
  auto parse_provider = [](const json::Value& c) { OHLCVProviderConfig p; return p.Parse(c); };
  auto parse_plugin = [&](const json::Value& c) { plugin = {}; return plugin.Parse(c); };
  auto parse_filter = [](const json::Value& c) { OHLCVFilterConfig f; return f.Parse(c); };
  auto parse_csv = [&](const json::Value& c) { csv = {}; return csv.Parse(c); };
  const std::vector<Case> cases = {
      {"confirm takes the default timeout", parse_note, R"({"mode":"confirm"})", "", "",
       [&] { EXPECT_EQ(note.Timeout, 300); }},
      {"keys match without regard to case, numbers from text", parse_note,
       R"({"MODE":"notify","serviceid":"12","timeout":"30"})", "", "",
       [&] {
         EXPECT_EQ(note.ServiceID, 12u);
         EXPECT_EQ(note.Timeout, 30);
       }},
      {"unknown mode", parse_note, R"({"mode":"loud"})", "validation failed: ", "", nullptr},
      {"mode is required", parse_note, R"({})", "validation failed: ", "", nullptr},
      {"provider service missing", parse_provider, R"({"market":{"symbol":"X"}})",
       "service field is required and must be a string", R"({"service":["expected string"]})", nullptr},
      {"provider market is text", parse_provider, R"({"service":"s","market":"BTC"})",
       "market field is required and must be a map", R"({"market":["expected map[string]any"]})", nullptr},
      {"provider market without symbol", parse_provider, R"({"service":"s","market":{}})",
       "market.symbol field is required and must be a string", R"({"market.symbol":["expected string"]})", nullptr},
      {"provider without timeframe", parse_provider, R"({"service":"s","market":{"symbol":"X"},"connectionId":3})",
       "validation failed: ", "", nullptr},
      {"provider complete", parse_provider,
       R"({"service":"s","market":{"symbol":"X"},"connectionId":3,"timeframe":{"value":15,"unit":"m"}})", "", "",
       nullptr},
      {"plugin values are the other entries", parse_plugin, R"({"pluginId":"p","threshold":5})", "", "",
       [&] {
         EXPECT_EQ(plugin.PluginId, "p");
         EXPECT_EQ(json::Dump(plugin.Values), R"({"threshold":5})");
       }},
      {"plugin values map adds its entries", parse_plugin, R"({"pluginId":"p","a":1,"values":{"b":2}})", "", "",
       [&] { EXPECT_EQ(json::Dump(plugin.Values), R"({"a":1,"b":2,"values":{"b":2}})"); }},
      {"plugin id required", parse_plugin, R"({"threshold":5})", "validation failed: ", "", nullptr},
      {"filter", parse_filter, R"({"filter":"isGreen"})", "", "", nullptr},
      {"filter unknown", parse_filter, R"({"filter":"isBlue"})", "validation failed: ", "", nullptr},
      {"csv weak typing", parse_csv, R"({"filename":"out.csv","includeHeaders":"true","selectedFields":{"close":true}})",
       "", "",
       [&] {
         EXPECT_TRUE(csv.IncludeHeaders);
         EXPECT_TRUE(csv.SelectedFields.at("close"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = json::Parse(c.config);
    ASSERT_TRUE(config.ok());
    ParseResult r = c.parse(*config);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text().substr(0, c.err.size()), c.err) << r.err.Text();
    }
    if (c.fields.empty()) {
      EXPECT_FALSE(r.fields.has_value());
    } else {
      ASSERT_TRUE(r.fields.has_value());
      json::Value f = json::Value::object();
      for (const auto& [k, v] : *r.fields) f[k] = v;
      EXPECT_EQ(json::Dump(f), c.fields);
    }
    if (c.check) c.check();
  }
}

class InstanceRecords : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateTables(h_);
    logs_state_ = datapipes::logging::InstallState();
    logs_state_->store = std::make_unique<datapipes::logging::LogStorage>(h_, false, timers_);
  }
  void TearDown() override {
    logs_state_.Reset();
    dbtest::DialectTest::TearDown();
  }
  concurrency::Executor timers_;
  global::Installed<datapipes::logging::State> logs_state_;
};

TEST_P(InstanceRecords, StartAndStopUpdateTheRowAndTheLog) {
  Instance inst;
  inst.Name = "first";
  inst.UserID = 9;
  inst.Blueprint.Name = "bp";
  inst.BlueprintHash = inst.Blueprint.Hash();
  inst.VersionID = 4;
  ASSERT_FALSE(h_.Insert(inst));
  ASSERT_NE(inst.ID, 0u);

  ASSERT_FALSE(inst.SetIsRunning(true, h_));
  auto row = h_.First<Instance>("id = ?", {inst.ID});
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->IsRunning);
  EXPECT_FALSE(row->Started.IsZero());
  EXPECT_TRUE(row->Stopped.IsZero());

  ASSERT_FALSE(inst.SetIsRunning(false, h_));
  row = h_.First<Instance>("id = ?", {inst.ID});
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->IsRunning);
  EXPECT_FALSE(row->Stopped.IsZero());
  EXPECT_EQ(row->UserID, 9u);
  EXPECT_EQ(row->VersionID, 4);

  ASSERT_FALSE(inst.SetAutoStart(true, h_));
  ASSERT_FALSE(inst.SetSelfDestructOnStop(true, h_));
  row = h_.First<Instance>("id = ?", {inst.ID});
  EXPECT_TRUE(row->AutoStart);
  EXPECT_TRUE(row->SelfDestructOnStop);

  logs_state_->store->Close();  // writes the batch
  auto page = logs_state_->store->GetLogs(inst.ID, 1, 10);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->TotalCount, 2);
  EXPECT_EQ(page->Logs[0].EventType, "stop");
  EXPECT_EQ(page->Logs[0].Message, "Instance stopped");
  EXPECT_EQ(page->Logs[1].Message, "Instance started");
}

TEST_P(InstanceRecords, AFailedUpdateIsReportedWithItsCode) {
  Instance inst;
  ASSERT_FALSE(h_.Insert(inst));
  ASSERT_TRUE(h_.Exec("DROP TABLE datapipes_instances").ok());
  global::Error err = inst.SetIsRunning(true, h_);
  ASSERT_TRUE(err);
  const global::ExtError* ext = global::AsExtError(err);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->Code, global::kCodeInternal);
  EXPECT_EQ(ext->UserMessage, "Failed to update instance state");
  EXPECT_TRUE(inst.IsRunning);  // the record in memory keeps its new state
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstanceRecords, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
