// The process-wide pool belongs to the server's services: a server that
// used it ends it on stopping, the next server gets a fresh one, and the
// process then exits normally (no runtime is left to be disposed while
// V8 itself goes away).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/whiteboard/corert/corert.hpp"
#include "context/context.hpp"
#include "global/slot.hpp"
#include "support/running_server.hpp"

namespace {

namespace corert = whiteboard::corert;

// 0 when every step holds; otherwise the failed step is on stderr.
int ServeUseStopTwice() {
  const json::Value args = {{"texts", json::Value::array({{{"text", "AV Tokyo"}, {"fontFamily", "normal"}}})}};
  for (int round = 1; round <= 2; ++round) {
    testsupport::RunningServer server;
    if (!server.WaitReady()) {
      std::fprintf(stderr, "round %d: server did not start\n", round);
      return 1;
    }
    if (global::SlotOf<corert::Pool>().Installed() == nullptr) {
      std::fprintf(stderr, "round %d: the running server has no core pool\n", round);
      return 1;
    }
    if (const auto starts = corert::Default().Starts(); starts != 0) {
      std::fprintf(stderr, "round %d: the pool is not fresh (%zu runtimes started)\n", round, starts);
      return 1;
    }
    json::Value out;
    if (auto err = corert::Default().Call(context::Background(), "measureTexts", args, &out)) {
      std::fprintf(stderr, "round %d: call: %s\n", round, err.Text().c_str());
      return 1;
    }
    const auto& texts = out.is_object() ? out.value("texts", json::Value()) : json::Value();
    if (corert::Default().Starts() != 1 || !texts.is_array() || texts.size() != 1 ||
        !(texts[0].value("width", 0.0) > 0)) {
      std::fprintf(stderr, "round %d: the call ran on no runtime: %s\n", round, json::Dump(out).c_str());
      return 1;
    }
    const auto stopped = server.Stop();
    if (!stopped || *stopped) {
      std::fprintf(stderr, "round %d: stop: %s\n", round, stopped ? stopped->Text().c_str() : "did not return");
      return 1;
    }
    if (global::SlotOf<corert::Pool>().Installed() != nullptr) {
      std::fprintf(stderr, "round %d: the pool outlived the server\n", round);
      return 1;
    }
  }
  std::fprintf(stderr, "both servers ended their pools\n");
  return 0;
}

// In a process of its own (the test binary started again for this case),
// so that its exit is the one observed.
TEST(CorePoolShutdown, ServerEndsItsUsedPoolAndTheProcessExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ServeUseStopTwice()), ::testing::ExitedWithCode(0), "both servers ended their pools");
}

}  // namespace
