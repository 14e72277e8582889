#pragma once
// The built-in node behaviours of the pipes that need nothing outside the
// graph: the sources and triggers (start, cron, control, webhookIn), the
// router and the assembler (condition, compose) and the state node
// (lastValue, rollingWindow, counter, toggleSwitch, and the modes sum,
// average and threshold that no built-in type selects).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "num/helpers.hpp"

namespace datapipes::nodes {

/// The most values a rolling window keeps; the validator refuses more.
inline constexpr std::int64_t kMaxWindowCapacity = 10'000;
inline constexpr std::int64_t kDefaultWindowCapacity = 50;

struct CronConfig {
  std::string Mode;      // "interval", the only mode
  std::int64_t Interval = 0;  // 0 or less becomes 60
  std::string Unit;      // "hours", "minutes", else seconds; empty becomes "seconds"
  static void Describe(rec::Record<CronConfig>& r);
  types::ParseResult Parse(const json::Value& config);
  /// Interval × 3600 s for "hours", × 60 s for "minutes", × 1 s otherwise.
  clk::Duration Period() const;
};

struct WebhookInConfig {
  std::string Secret;
  static void Describe(rec::Record<WebhookInConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

struct ConditionConfig {
  std::string Field, Operator, Value;
  static void Describe(rec::Record<ConditionConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

struct ComposeField {
  std::string Key, Label;
  static void Describe(rec::Record<ComposeField>& r);
};

struct ComposeConfig {
  std::string OutputType;
  std::vector<ComposeField> Fields;
  static void Describe(rec::Record<ComposeConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

struct StateConfig {
  std::string Mode;
  std::int64_t Capacity = 0;  // "buffer": 0 or less becomes 50, above kMaxWindowCapacity refused
  std::string Threshold;      // "threshold": a decimal, read on every update
  std::string Direction;      // "", "above" or "below"
  static void Describe(rec::Record<StateConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

/// A JSON document as a value with every number a float, the way a record
/// reads back through its map form and a model's JSON answer is read.
Value FromJSONFloats(const json::Value& j);

/// The field text a condition tests: the envelope's data, a map walked by
/// the dot-separated path, a record through its map form; any other value
/// whole in its default text form.
std::string ExtractField(const Value& v, const std::string& path);
/// The outcome of `op` ("gt", "gte", "lt", "lte", "eq", "neq", "contains")
/// on the field text and the operand. The numeric operators read both as
/// decimals and throw std::invalid_argument naming a text that is none.
bool Evaluate(const std::string& op, const std::string& field, const std::string& operand);

/// The memory of one state node. Thread-safe.
class StateProcessor : public executer::NodeProcessor {
 public:
  explicit StateProcessor(StateConfig config);
  global::Error Process(const context::Context& c, executer::Node& node) override;

 private:
  global::Error Update(executer::Node& node, const Value& v);
  void Reset(executer::Node& node);

  const StateConfig config_;
  std::mutex mu_;
  Value last_value_;
  bool has_last_ = false;
  std::int64_t count_ = 0;
  num::Num sum_;
  std::vector<Value> buffer_;  // grows with the values up to the capacity
  std::size_t buffer_idx_ = 0;
  bool buffer_full_ = false;
  bool latched_ = false;
  bool above_since_ = false;
};

/// Whether two values are the same for "variable": same kind and equal;
/// lists and maps by content, records and envelopes by identity.
bool SameValue(const Value& a, const Value& b);

/// The behaviours of the built-in types above, by type.
struct Built {
  nodereg::ConfigValidator validator;
  nodereg::Factory factory;
};
std::vector<std::pair<std::string, Built>> Behaviours();

/// Replaces every occurrence of `from` in `s` by `to`.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

/// `text` filled from a received value: for an envelope, "{{metadata.<key>}}"
/// by each metadata entry and the value becomes the envelope's data; for a
/// map, "{{input.<key>}}" by each entry; then "{{value}}" by the value's
/// default text form. Other placeholders stay. `data`, when given, gets the
/// value the placeholders were filled from.
std::string FillPlaceholders(std::string text, const Value& v, Value* data = nullptr);

/// Writes `text` (and `data`, unless null) to the instance log with the
/// event type "error", the way the nodes log every line of their own.
void NoteInstance(std::uint64_t instance_id, std::string text, json::Value data = nullptr);

/// The behaviour of a type whose configuration is C (its Parse is the
/// validator): the factory parses the node's configuration ("failed to
/// parse config: %w") and attaches `make(instance ID, configuration)`.
template <class C>
Built ConfigBuilt(bool persistent,
                  std::function<std::shared_ptr<executer::NodeProcessor>(std::uint64_t, C)> make) {
  Built b;
  b.validator = [](json::Value& config) {
    C c;
    return c.Parse(config);
  };
  b.factory = [persistent, make = std::move(make)](std::uint64_t id, const types::PBNode& n,
                                                   const std::vector<types::PBConnection>& conns)
      -> global::Result<std::unique_ptr<executer::Node>> {
    C config;
    types::ParseResult parsed = config.Parse(n.Data.Config);
    global::Error err = parsed.err;
    if (!err && parsed.fields) err = global::Error::New("invalid configuration");
    if (err) return global::Errorf("failed to parse config: %w", err);
    auto node = nodereg::BuildNode(id, n, conns);
    node->SetProcessor(make(id, std::move(config))).SetPersistent(persistent);
    return node;
  };
  return b;
}

}  // namespace datapipes::nodes
