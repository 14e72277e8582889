// The core's board reading through the pool against node: lintBoard and
// formatOutline of a 5,000-element board through Pool::Call and on the same
// bundle under node (the JSON both ways in each), and under node the lint
// with its spatial index against a check of every pair, all in one run;
// medians of warm calls.
//
//   build/bench/whiteboard/bench_whiteboard_corert_ai [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/whiteboard/corert/corert.hpp"
#include "corert_json_work.hpp"
#include "context/context.hpp"

namespace {

namespace corert = whiteboard::corert;
using Clock = std::chrono::steady_clock;

// 5,000 elements on a 100-column grid with a few overlaps, labels, free
// text and arrows between neighbours.
json::Value Board() {
  json::Value records = json::Value::array();
  auto id = [](const char* p, int i) { return std::string(p) + std::to_string(1000000 + i) + "aaaaaaaaaaaa"; };
  for (int i = 0; i < 5000; ++i) {
    const int col = i % 100, row = i / 100;
    json::Value r = {{"id", id("e", i)}, {"index", "a" + std::to_string(100000 + i)}, {"version", 1},
                     {"x", col * 200 + (i % 7 == 0 ? 60 : 0)}, {"y", row * 150}, {"width", 160}, {"height", 80}};
    if (i % 10 == 9 && col > 0) {
      r["type"] = "arrow";
      r["x"] = (col - 1) * 200 + 160;
      r["y"] = row * 150 + 40;
      r["width"] = 40;
      r["height"] = 0;
      r["points"] = json::Value::array({json::Value::array({0, 0}), json::Value::array({40, 0})});
      r["startBinding"] = {{"elementId", id("e", i - 1)}};
      r["endBinding"] = {{"elementId", id("e", i + 1 < 5000 ? i + 1 : i - 2)}};
    } else if (i % 5 == 3) {
      r["type"] = "text";
      r["text"] = "note " + std::to_string(i);
      r["fontSize"] = i % 4 == 0 ? 10 : 20;
    } else {
      r["type"] = i % 3 ? "rectangle" : "ellipse";
      r["backgroundColor"] = i % 2 ? "#a5d8ff" : "transparent";
    }
    records.push_back(std::move(r));
  }
  return records;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  json::Value args = {{"records", Board()},
                      {"board", {{"id", "B000000000000000000001"}, {"name", "Bench"}, {"rev", 1}}},
                      {"options", {{"maxElements", 500}}}};
  corert::Pool pool;
  const char* fns[] = {"lintBoard", "formatOutline"};
  double pool_us[2], script_us[2], dump_us[2], parse_us[2];
  std::size_t answer_bytes[2];
  // The script's part alone: a runtime of its own called on the argument
  // text, which also gives the answer text the pool reads.
  auto rt = corert::V8Engine()->Start(corert::Bundle());
  if (!rt.ok()) {
    std::fprintf(stderr, "start: %s\n", rt.error().Text().c_str());
    return 1;
  }
  const std::string args_text = json::Dump(args);
  for (int f = 0; f < 2; ++f) {
    json::Value out;
    for (int i = 0; i < 3; ++i) {
      if (auto err = pool.Call(context::Background(), fns[f], args, &out)) {
        std::fprintf(stderr, "%s: %s\n", fns[f], err.Text().c_str());
        return 1;
      }
    }
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
      const auto t = Clock::now();
      (void)pool.Call(context::Background(), fns[f], args, &out);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    pool_us[f] = Median(us);
    std::string answer;
    for (int i = 0; i < 3; ++i) {
      auto text = (*rt)->Call(fns[f], args_text);
      if (!text.ok()) return 1;
      answer = std::move(*text);
    }
    us.clear();
    for (int i = 0; i < calls; ++i) {
      const auto t = Clock::now();
      (void)(*rt)->Call(fns[f], args_text);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    script_us[f] = Median(us);
    const auto work = wbbench::TimeJsonWork(args, args_text.size(), answer, std::max(3, calls / 2));
    if (!work) return 1;
    dump_us[f] = work->dump_us;
    parse_us[f] = work->parse_us;
    answer_bytes[f] = answer.size();
  }
  const auto dir = std::filesystem::temp_directory_path();
  const auto args_file = dir / ("wbcore-ai-bench-" + std::to_string(::getpid()) + ".json");
  const auto out_file = dir / ("wbcore-ai-bench-" + std::to_string(::getpid()) + ".out");
  std::ofstream(args_file) << json::Dump(args);
  const std::string cmd = std::string(NODE_PROGRAM) + " " + BENCH_NODE_SCRIPT + " " + WB_CORE_BUNDLE_FILE + " " +
                          args_file.string() + " " + std::to_string(calls) + " lintBoard formatOutline > " + out_file.string();
  const int rc = std::system(cmd.c_str());
  std::string text;
  if (std::ifstream in(out_file); rc == 0) std::getline(in, text);
  std::filesystem::remove(args_file);
  std::filesystem::remove(out_file);
  if (text.empty()) {
    std::fprintf(stderr, "node reference failed: %s\n", cmd.c_str());
    return 1;
  }
  const json::Value node = json::Value::parse(text);
  auto ms = [&](const char* key) { return node[key].get<double>() / 1e6; };
  std::printf("5,000 elements, %d calls each (lint with %d overlaps)\n", calls, node["overlaps"].get<int>());
  std::printf("| call | Pool::Call | runtime call alone | node | pool / node |\n|---|---:|---:|---:|---:|\n");
  for (int f = 0; f < 2; ++f) {
    std::printf("| %s | %.1f ms | %.1f ms | %.1f ms | %.2f |\n", fns[f], pool_us[f] / 1000, script_us[f] / 1000, ms(fns[f]),
                pool_us[f] / 1000 / ms(fns[f]));
  }
  for (int f = 0; f < 2; ++f) {
    std::printf("%s, the pool's JSON: arguments (%zu bytes) written in %.1f ms, answer (%zu bytes) read in %.1f ms\n",
                fns[f], args_text.size(), dump_us[f] / 1000, answer_bytes[f], parse_us[f] / 1000);
  }
  std::printf("| lint, spatial index vs every pair (node) | %.1f ms | %.1f ms | %.1fx faster |\n", ms("lintIndex"),
              ms("lintPairwise"), ms("lintPairwise") / ms("lintIndex"));
  return 0;
}
