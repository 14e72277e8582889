#pragma once
// The AI node: one prompt to a language model per received value (or per
// debounce window), filled from the value and its envelope's metadata; the
// answer leaves as text on "output" or, in JSON mode, member by member on
// the output ports named like the members.
//
//   ai {"provider": "openai", "model": "gpt-4o", "prompt": "{{input.symbol}} on {{metadata.timeframe}}"}

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "clk/clock.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace datapipes::nodes {

/// The output-token limit of every call.
inline constexpr int kAIMaxOutputTokens = 4096;

struct AIConfig {
  std::string Provider, Model, Prompt, SystemPrompt;
  double Temperature = 0;      // 0 becomes 0.7
  std::string TriggerMode;     // empty becomes "every"; "debounced" debounces
  std::int64_t DebounceSecs = 0;  // 0 or less becomes 60
  bool OutputJSON = false;
  static void Describe(rec::Record<AIConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

/// The JSON text in a model's answer: a ```json block, else a fenced block
/// that decodes, else the span from the first "{" to the last "}" (then
/// "[" to "]") when it decodes; empty when none.
std::string ExtractJSON(const std::string& answer);

class AIProcessor : public executer::NodeProcessor {
 public:
  explicit AIProcessor(AIConfig config) : config_(std::move(config)) {}
  global::Error Process(const context::Context& c, executer::Node& node) override;

  /// Whether a call may go out now (the debounce, on `clock`).
  bool ShouldCall(const clk::Clock& clock);
  /// The prompt template filled from `v`.
  std::string InterpolatePrompt(const Value& v) const;

 private:
  const AIConfig config_;
  std::mutex mu_;
  std::optional<clk::TimePoint> last_call_;
};

/// The behaviour of "ai".
std::vector<std::pair<std::string, Built>> AIBehaviours();

}  // namespace datapipes::nodes
