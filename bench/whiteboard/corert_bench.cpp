// The core pool against node: one measuring call over a board of 2,000
// records through Pool::Call (the arguments encoded and the answer decoded)
// and the same call on the same bundle under node, with the JSON both ways,
// timed in the same run; medians of warm calls. Beside them the first
// call's time, which starts the runtime.
//
//   build/bench/whiteboard/bench_whiteboard_corert [calls]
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

json::Value Board() {
  const char* words[] = {"Quarterly", "review", "AV", "Tokyo", "日本", "risk", "well-known", "🇩🇪", "Wolf", "λ"};
  const char* fonts[] = {"hand", "normal", "code"};
  json::Value records = json::Value::array();
  for (int i = 0; i < 2000; ++i) {
    json::Value r = {{"id", "r" + std::to_string(100000 + i) + "aaaaaaaaaaaaaa"},
                     {"index", "a" + std::to_string(i)},
                     {"x", (i % 50) * 120},
                     {"y", (i / 50) * 90}};
    if (i % 2 == 0) {
      std::string text;
      for (int w = 0; w < 3 + i % 9; ++w) text += std::string(w ? (w % 4 ? " " : "\n") : "") + words[(i + w) % 10];
      r["type"] = "text";
      r["text"] = text;
      r["fontFamily"] = fonts[i % 3];
      r["fontSize"] = 16 + i % 3 * 4;
      r["lineHeight"] = 1.25;
    } else {
      r["type"] = i % 3 ? "rectangle" : "ellipse";
      r["width"] = 100;
      r["height"] = 60;
    }
    records.push_back(std::move(r));
  }
  return {{"records", std::move(records)}};
}

double MedianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 100;
  const json::Value args = Board();
  corert::Pool pool;
  json::Value out;
  const auto first = Clock::now();
  if (auto err = pool.Call(context::Background(), "measureRecords", args, &out)) {
    std::fprintf(stderr, "first call: %s\n", err.Text().c_str());
    return 1;
  }
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  for (int i = 0; i < 10; ++i) (void)pool.Call(context::Background(), "measureRecords", args, &out);
  std::vector<double> pool_us;
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    if (auto err = pool.Call(context::Background(), "measureRecords", args, &out)) {
      std::fprintf(stderr, "call: %s\n", err.Text().c_str());
      return 1;
    }
    pool_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }

  // The script's part alone: the runtime's call on the argument text.
  auto rt = corert::V8Engine()->Start(corert::Bundle());
  if (!rt.ok()) {
    std::fprintf(stderr, "start: %s\n", rt.error().Text().c_str());
    return 1;
  }
  const std::string args_text = json::Dump(args);
  for (int i = 0; i < 10; ++i) (void)(*rt)->Call("measureRecords", args_text);
  std::vector<double> script_us;
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    (void)(*rt)->Call("measureRecords", args_text);
    script_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }

  const auto dir = std::filesystem::temp_directory_path();
  const auto args_file = dir / ("wbcore-bench-" + std::to_string(::getpid()) + ".json");
  const auto out_file = dir / ("wbcore-bench-" + std::to_string(::getpid()) + ".out");
  std::ofstream(args_file) << json::Dump(args);
  const std::string cmd = std::string(NODE_PROGRAM) + " " + BENCH_NODE_SCRIPT + " " + WB_CORE_BUNDLE_FILE + " " +
                          args_file.string() + " " + std::to_string(calls) + " > " + out_file.string();
  const int rc = std::system(cmd.c_str());
  double node_us = 0;
  if (std::ifstream in(out_file); rc == 0 && in >> node_us) node_us /= 1000;
  std::filesystem::remove(args_file);
  std::filesystem::remove(out_file);
  if (node_us <= 0) {
    std::fprintf(stderr, "node reference failed: %s\n", cmd.c_str());
    return 1;
  }
  // The pool's own JSON work in a call: the arguments' text and the
  // answer's tree.
  const std::string answer_text = json::Dump(json::Value{{"result", out}});
  const auto work = wbbench::TimeJsonWork(args, args_text.size(), answer_text, 20);
  if (!work) return 1;
  const double pool_med = MedianMicros(pool_us);
  std::printf("measureRecords, 2,000 records (%zu text sizes), %d calls each\n", out["sizes"].size(), calls);
  std::printf("| Pool::Call | runtime call alone | node | pool / node | first call (runtime start) |\n"
              "|---:|---:|---:|---:|---:|\n");
  std::printf("| %.0f µs | %.0f µs | %.0f µs | %.2f | %.1f ms |\n", pool_med, MedianMicros(script_us), node_us,
              pool_med / node_us, first_ms);
  std::printf("the pool's JSON: arguments (%zu bytes) written in %.0f µs, answer (%zu bytes) read in %.0f µs\n",
              args_text.size(), work->dump_us, answer_text.size(), work->parse_us);
  return 0;
}
