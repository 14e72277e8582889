// What rendering a notification's texts costs: a title, a message and a
// recipient over four event values through the message builder, next to
// building the same three texts by string concatenation in the same run.
// Every send of the update check and the reminders renders once.

#include <benchmark/benchmark.h>

#include <string>

#include "global/time.hpp"
#include "notifications/message/message_builder.hpp"

namespace {

const global::Time kReleased = global::Time::Date(2024, 3, 1, 14, 30, 0, 0, global::Location::UTC());

constexpr const char* kTitle = "Update {{.version}} available";
constexpr const char* kMessage =
    "Version {{.version}} replaces {{.currentVersion}}.\\nReleased {{formatDateTime .released \"datetime\" false}}, "
    "{{.downloads}} downloads.";
constexpr const char* kRcpt = "updates-{{.version}}";

notifications::MessageContext Context() {
  return {{"version", "2.4.1"}, {"currentVersion", "2.3.9"}, {"released", kReleased}, {"downloads", 1532}};
}

notifications::BuiltMessage Concatenate(const std::string& version, const std::string& current,
                                        const global::Time& released, int downloads) {
  notifications::BuiltMessage out;
  out.title = "Update " + version + " available";
  out.message = "Version " + version + " replaces " + current + ".\nReleased " +
                released.Format("2006-01-02 15:04:05") + ", " + std::to_string(downloads) + " downloads.";
  out.rcpt = "updates-" + version;
  return out;
}

void BM_BuildThreeTextsOverFourValues(benchmark::State& state) {
  const notifications::MessageContext ctx = Context();
  const auto want = Concatenate("2.4.1", "2.3.9", kReleased, 1532);
  auto check = notifications::NewMessage().SetTitle(kTitle).SetMessage(kMessage).SetRcpt(kRcpt).SetContext(ctx).Build();
  if (check != want) state.SkipWithError("the builder and the concatenation disagree");
  for (auto _ : state) {
    auto built = notifications::NewMessage().SetTitle(kTitle).SetMessage(kMessage).SetRcpt(kRcpt).SetContext(ctx).Build();
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildThreeTextsOverFourValues);

void BM_ConcatenateTheSameTexts(benchmark::State& state) {
  const std::string version = "2.4.1", current = "2.3.9";
  for (auto _ : state) {
    auto built = Concatenate(version, current, kReleased, 1532);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_ConcatenateTheSameTexts);

}  // namespace
