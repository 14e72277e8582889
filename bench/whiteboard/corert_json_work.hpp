#pragma once
// The pool's own JSON work in a core call, for the pool benchmarks: writing
// the arguments' text and reading the answer's tree, timed apart from the
// call.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "global/json.hpp"

namespace wbbench {

inline double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct JsonWork {
  double dump_us = 0;   // median microseconds to write the arguments
  double parse_us = 0;  // median microseconds to read the answer
};

// Nothing when a round writes a text of another size than `args_bytes` or
// cannot read `answer`.
inline std::optional<JsonWork> TimeJsonWork(const json::Value& args, std::size_t args_bytes, const std::string& answer,
                                            int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> dump, parse;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    const std::string text = json::Dump(args);
    dump.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    t = Clock::now();
    const auto tree = json::Parse(answer);
    parse.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (text.size() != args_bytes || !tree.ok()) return std::nullopt;
  }
  return JsonWork{MedianOf(std::move(dump)), MedianOf(std::move(parse))};
}

}  // namespace wbbench
