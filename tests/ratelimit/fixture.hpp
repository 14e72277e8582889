#pragma once
// A registry on a fake clock whose sleeps move that clock, so admission
// waits take no real time and their length can be read off the clock.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimittest {

using namespace std::chrono_literals;

inline const clk::TimePoint kStart = clk::FromUnix(1'800'000'000);

class RegistryTest : public ::testing::Test {
 protected:
  clk::Fake fake_{kStart};
  std::vector<std::chrono::nanoseconds> sleeps_;
  ratelimit::Registry reg_{{.Now = [this] { return fake_.Now(); },
                            .Sleep =
                                [this](const context::Context& c, std::chrono::nanoseconds d) -> global::Error {
                                  sleeps_.push_back(d);
                                  if (auto err = c.Err()) return err;
                                  fake_.Advance(d);
                                  return {};
                                }}};

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(fake_.Now().time_since_epoch()).count();
  }

  /// Every event waiting in the channel, oldest first.
  std::vector<ratelimit::Event> Drain() {
    std::vector<ratelimit::Event> out;
    while (auto e = reg_.Events().TryReceive()) out.push_back(*e);
    return out;
  }

  static std::vector<std::string> Kinds(const std::vector<ratelimit::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind);
    return out;
  }

  static ratelimit::Rule PerSecond(std::string id, int limit, int burst = 0) {
    return {.ID = std::move(id), .Limit = limit, .WindowMs = 1000, .Burst = burst};
  }
};

}  // namespace ratelimittest
