// Records the core builds must be records the change path stores: the seeded
// fuzz run's records all pass the server's `ValidateElement`, and on a table
// of records at the rules' edges the core's own validator accepts nothing
// the server's refuses and refuses on the same field.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/whiteboard/corert/corert.hpp"
#include "apps/whiteboard/validate.hpp"
#include "context/context.hpp"

namespace {

namespace corert = whiteboard::corert;

TEST(ChangeRuleTest, FuzzRunRecordsPassTheChangePathsValidator) {
  const auto out = std::filesystem::temp_directory_path() / ("wbcore-fuzz-" + std::to_string(::getpid()) + ".jsonl");
  const auto counts = std::filesystem::temp_directory_path() / ("wbcore-fuzz-" + std::to_string(::getpid()) + ".json");
  const std::string cmd =
      std::string(NODE_PROGRAM) + " " + WB_FUZZ_SCRIPT + " " + out.string() + " > " + counts.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  json::Value summary;
  {
    std::ifstream in(counts);
    std::string text;
    std::getline(in, text);
    summary = json::Value::parse(text);
  }
  std::size_t records = 0;
  std::size_t failures = 0;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const json::Value entry = json::Value::parse(line);
    ++records;
    if (auto bad = whiteboard::ValidateElement(entry["record"])) {
      // The first few failures in full; the count says the rest.
      if (++failures <= 5) {
        ADD_FAILURE() << "case " << entry["case"] << ": " << bad->Text() << " " << json::Dump(entry["record"]).substr(0, 400);
      }
    }
  }
  std::filesystem::remove(out);
  std::filesystem::remove(counts);
  EXPECT_EQ(failures, 0u) << "of " << records << " records";
  EXPECT_EQ(records, summary["records"].get<std::size_t>()) << "every record the run wrote was read";
  EXPECT_GT(summary["created"].get<int>(), 2000);
  EXPECT_GT(summary["refused"].get<int>(), 2000);
  EXPECT_GT(records, 8000u) << "records checked by the change path's rule";
}

// One change to a valid rectangle and what each side answers: "" for valid,
// else the field at fault.
struct EdgeCase {
  const char* name;
  json::Value change;
  std::string core;
  std::string server;
};

json::Value Pairs(std::size_t n, double x = 0) {
  json::Value pts = json::Value::array();
  for (std::size_t i = 0; i < n; ++i) pts.push_back(json::Value::array({x, 0}));
  return pts;
}

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ChangeRuleTest, CoreValidatorAcceptsNothingTheChangePathRefuses) {
  const std::string thumb = "\xF0\x9F\x91\x8D";  // one character, two UTF-16 units
  const std::vector<EdgeCase> cases = {
      {"x at the limit", {{"x", 1e7}}, "", ""},
      {"x past it", {{"x", 1e7 + 1}}, "x", "x"},
      {"width 0", {{"width", 0}}, "", ""},
      {"height below 0", {{"height", -1}}, "height", "height"},
      {"angle null", {{"angle", nullptr}}, "angle", "angle"},
      {"strokeWidth fraction", {{"strokeWidth", 2.5}}, "strokeWidth", "strokeWidth"},
      {"opacity fraction", {{"opacity", 50.5}}, "opacity", "opacity"},
      {"roughness 1.0", {{"roughness", 1.0}}, "", ""},
      {"fontSize fraction", {{"fontSize", 12.5}}, "", ""},
      {"versionNonce below 0", {{"versionNonce", -1}}, "versionNonce", "versionNonce"},
      {"version fraction", {{"version", 1.5}}, "version", "version"},
      {"short colour", {{"strokeColor", "#ABC"}}, "", ""},
      {"colour word", {{"strokeColor", "Transparent"}}, "strokeColor", "strokeColor"},
      {"index", {{"index", "a0V"}}, "", ""},
      {"index with a dash", {{"index", "a-1"}}, "index", "index"},
      {"text of 20,000 characters in 40,000 units", {{"text", Repeat(thumb, 20000)}}, "", ""},
      {"text of 20,001 characters", {{"text", Repeat(thumb, 20001)}}, "text", "text"},
      {"arrow point at the limit", {{"type", "arrow"}, {"points", Pairs(2, -1e7)}}, "", ""},
      {"arrow point past it", {{"type", "arrow"}, {"points", Pairs(2, 1e7 + 1)}}, "points", "points"},
      {"line of 1,001 points", {{"type", "line"}, {"points", Pairs(1001)}}, "points", "points"},
      {"freedraw of 20,000 points", {{"type", "freedraw"}, {"points", Pairs(20000)}}, "", ""},
      {"rectangle points not a list", {{"points", "abc"}}, "points", "points"},
      {"rectangle point past the limit", {{"points", Pairs(1, 2e7)}}, "points", "points"},
      {"rectangle of 1,001 points", {{"points", Pairs(1001)}}, "", ""},
      {"point of three", {{"type", "arrow"}, {"points", json::Value::array({json::Value::array({1, 2, 3})})}}, "points", "points"},
      // The core is stricter where the change path lets any value pass.
      {"empty type", {{"type", ""}}, "type", ""},
      {"arrowhead scale", {{"arrowheadScale", 11}}, "arrowheadScale", ""},
  };
  json::Value records = json::Value::array();
  for (const auto& c : cases) {
    json::Value r = {{"id", "ABCDEFGHIJKLMNOPQRSTU"}, {"type", "rectangle"}, {"version", 1}};
    for (const auto& [k, v] : c.change.items()) r[k] = v;
    records.push_back(std::move(r));
  }
  corert::Pool pool;
  json::Value out;
  ASSERT_FALSE(pool.Call(context::Background(), "validateRecords", {{"records", records}}, &out));
  std::vector<std::string> core(cases.size());
  for (const auto& p : out["problems"]) core[p["index"].get<std::size_t>()] = p["field"].get<std::string>();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto bad = whiteboard::ValidateElement(records[i]);
    EXPECT_EQ(core[i], cases[i].core) << cases[i].name << " (core)";
    EXPECT_EQ(bad ? bad->Field : "", cases[i].server) << cases[i].name << " (change path)";
  }
}

}  // namespace
