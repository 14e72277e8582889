#include "apps/datapipes/framework/nodes/nodes.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/nodes/ai.hpp"
#include "apps/datapipes/framework/nodes/control.hpp"
#include "apps/datapipes/framework/nodes/market.hpp"
#include "apps/datapipes/framework/nodes/notification.hpp"
#include "apps/datapipes/framework/nodes/plugin.hpp"
#include "apps/datapipes/framework/nodes/sinks.hpp"
#include "apps/datapipes/framework/nodes/trading.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"

namespace datapipes::nodes {

// ---- configurations ----

void CronConfig::Describe(rec::Record<CronConfig>& r) {
  r.Name("nodes.CronConfig");
  r.Field("Mode", &CronConfig::Mode).Json("mode").Map("mode").Rules("required,oneof=interval");
  r.Field("Interval", &CronConfig::Interval).Json("interval").Map("interval");
  r.Field("Unit", &CronConfig::Unit).Json("unit").Map("unit");
}
types::ParseResult CronConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (Interval <= 0) Interval = 60;
  if (Unit.empty()) Unit = "seconds";
  return {};
}
clk::Duration CronConfig::Period() const {
  if (Unit == "hours") return std::chrono::hours(Interval);
  if (Unit == "minutes") return std::chrono::minutes(Interval);
  return std::chrono::seconds(Interval);
}

void WebhookInConfig::Describe(rec::Record<WebhookInConfig>& r) {
  r.Name("nodes.WebhookInConfig");
  r.Field("Secret", &WebhookInConfig::Secret).Json("secret").Map("secret");
}
types::ParseResult WebhookInConfig::Parse(const json::Value& config) {
  return {std::nullopt, global::MapToStruct(config, *this)};
}

void ConditionConfig::Describe(rec::Record<ConditionConfig>& r) {
  r.Name("nodes.ConditionConfig");
  r.Field("Field", &ConditionConfig::Field).Json("field").Map("field").Rules("required");
  r.Field("Operator", &ConditionConfig::Operator).Json("operator").Map("operator")
      .Rules("required,oneof=gt gte lt lte eq neq contains");
  r.Field("Value", &ConditionConfig::Value).Json("value").Map("value").Rules("required");
}
types::ParseResult ConditionConfig::Parse(const json::Value& config) {
  return {std::nullopt, global::MapToStruct(config, *this)};
}

void ComposeField::Describe(rec::Record<ComposeField>& r) {
  r.Name("nodes.ComposeField");
  r.Field("Key", &ComposeField::Key).Json("key").Map("key");
  r.Field("Label", &ComposeField::Label).Json("label").Map("label");
}
void ComposeConfig::Describe(rec::Record<ComposeConfig>& r) {
  r.Name("nodes.ComposeConfig");
  r.Field("OutputType", &ComposeConfig::OutputType).Json("outputType").Map("outputType").Rules("required");
  r.Field("Fields", &ComposeConfig::Fields).Json("fields").Map("fields");
}
types::ParseResult ComposeConfig::Parse(const json::Value& config) {
  return {std::nullopt, global::MapToStruct(config, *this)};
}

void StateConfig::Describe(rec::Record<StateConfig>& r) {
  r.Name("nodes.StateConfig");
  r.Field("Mode", &StateConfig::Mode).Json("mode").Map("mode")
      .Rules("required,oneof=variable counter sum average buffer latch threshold");
  r.Field("Capacity", &StateConfig::Capacity).Json("capacity").Map("capacity");
  r.Field("Threshold", &StateConfig::Threshold).Json("threshold").Map("threshold");
  r.Field("Direction", &StateConfig::Direction).Json("direction").Map("direction").Rules("omitempty,oneof=above below");
}
types::ParseResult StateConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (Mode == "buffer") {
    if (Capacity <= 0) Capacity = kDefaultWindowCapacity;
    if (Capacity > kMaxWindowCapacity) {
      return {types::FieldErrors{{"capacity", {global::Sprintf("must be at most %d", kMaxWindowCapacity)}}},
              global::Errorf("capacity %d is above the limit of %d", Capacity, kMaxWindowCapacity)};
    }
  }
  return {};
}

namespace {

// ---- helpers ----

// Waits until the run ends.
void WaitForEnd(const context::Context& c) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, c.StopToken(), [] { return false; });
}

// The envelope's data in its place; any other value unchanged.
Value Unwrapped(const Value& v) {
  if (auto env = v.AsEnvelope()) return Value(env->data);
  return v;
}

std::string FromMap(const Value& root, const std::string& path) {
  Value current = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const Map* m = current.AsMap();
    if (m == nullptr) return "";
    auto it = m->find(part);
    current = it == m->end() ? Value() : it->second;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current.String();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// A decimal from text; a text that is no number is a fault of the node.
num::Num MustDecimal(const std::string& text) {
  num::Num d = num::FromString(text);
  if (num::IsNaN(d)) throw std::invalid_argument(global::Sprintf("can't convert %s to decimal", text));
  return d;
}

global::Result<num::Num> ToDecimal(const Value& raw) {
  const Value v = Unwrapped(raw);
  if (const auto* i = v.Int()) return num::FromInt(*i);
  if (const auto* f = v.Float()) return num::FromFloat64(*f);
  if (const auto* t = v.Text()) return MustDecimal(*t);
  if (const auto* d = v.Decimal()) return *d;
  return global::Errorf("cannot convert %s to decimal", v.TypeName());
}

// ---- processors ----

class StartProcessor : public executer::NodeProcessor {
 public:
  global::Error Process(const context::Context&, executer::Node& node) override {
    node.Emit("output", Value(StartSignal{}));
    return {};
  }
};

class WaitProcessor : public executer::NodeProcessor {
 public:
  global::Error Process(const context::Context& c, executer::Node&) override {
    WaitForEnd(c);
    return {};
  }
};

// A source that keeps its run alive and emits only what is injected.
template <class C>
class WaitProcessorFor : public WaitProcessor {
 public:
  explicit WaitProcessorFor(C) {}
};

class CronProcessor : public executer::NodeProcessor {
 public:
  explicit CronProcessor(CronConfig config) : config_(std::move(config)) {}
  global::Error Process(const context::Context& c, executer::Node& node) override {
    const clk::Clock& clock = node.Clock();
    const clk::Duration period = std::max(config_.Period(), clk::Duration(std::chrono::seconds(1)));
    clk::TimePoint next = clock.Now() + period;
    bool remembered = false;  // one tick that elapsed while the last one was being emitted
    while (!c.IsDone()) {
      if (!remembered && !clock.SleepUntil(next, c.StopToken())) break;
      if (c.IsDone()) break;
      if (!remembered) next += period;
      remembered = false;
      logging::Store().Record(logging::NewLogRecord(node.InstanceID, logging::kEventError).SetMessage("Cron tick"));
      node.Emit("output", Value(StartSignal{}));
      const clk::TimePoint now = clock.Now();
      if (next <= now) {
        // Ticks came due while the emission waited: keep one, drop the
        // rest, and keep the phase.
        remembered = true;
        const auto behind = (now - next) / period;
        next += period * (behind + 1);
      }
    }
    return {};
  }

 private:
  const CronConfig config_;
};

class ConditionProcessor : public executer::NodeProcessor {
 public:
  explicit ConditionProcessor(ConditionConfig config) : config_(std::move(config)) {}
  global::Error Process(const context::Context&, executer::Node& node) override {
    const auto inputs = node.GetInputValues();
    auto it = inputs.find("input");
    if (it == inputs.end()) return {};
    const Value& v = it->second;
    const bool outcome = Evaluate(config_.Operator, ExtractField(v, config_.Field), config_.Value);
    node.Emit(outcome ? "true" : "false", v);
    return {};
  }

 private:
  const ConditionConfig config_;
};

class ComposeProcessor : public executer::NodeProcessor {
 public:
  explicit ComposeProcessor(ComposeConfig config) : config_(std::move(config)) {}
  global::Error Process(const context::Context&, executer::Node& node) override {
    const auto inputs = node.GetInputValues();
    Map out;
    for (const auto& f : config_.Fields) {
      auto it = inputs.find(f.Key);
      if (it == inputs.end() || it->second.IsNone()) continue;
      out[f.Key] = Unwrapped(it->second);
    }
    node.Emit("output", Value(std::move(out)));
    return {};
  }

 private:
  const ComposeConfig config_;
};

// ---- factories ----

// Decodes the node's configuration into C; `wrap` puts the decode error in
// "failed to parse config: %w".
template <class C>
global::Result<C> Decode(const types::PBNode& node, bool wrap) {
  C config;
  types::ParseResult parsed = config.Parse(node.Data.Config);
  global::Error err = parsed.err;
  if (!err && parsed.fields) err = global::Error::New("invalid configuration");
  if (err) return wrap ? global::Errorf("failed to parse config: %w", err) : err;
  return config;
}

template <class C>
nodereg::ConfigValidator Validator() {
  return [](json::Value& config) {
    C c;
    return c.Parse(config);
  };
}

using NodePtr = std::unique_ptr<executer::Node>;

nodereg::Factory Simple(std::function<std::shared_ptr<executer::NodeProcessor>()> make, bool persistent) {
  return [make = std::move(make), persistent](std::uint64_t id, const types::PBNode& n,
                                              const std::vector<types::PBConnection>& c) -> global::Result<NodePtr> {
    auto node = nodereg::BuildNode(id, n, c);
    node->SetProcessor(make()).SetPersistent(persistent);
    return node;
  };
}

template <class C, class P>
nodereg::Factory WithConfig(bool persistent, bool wrap, executer::TriggerMode mode = executer::TriggerMode::kOnAny) {
  return [persistent, wrap, mode](std::uint64_t id, const types::PBNode& n,
                                  const std::vector<types::PBConnection>& c) -> global::Result<NodePtr> {
    auto node = nodereg::BuildNode(id, n, c);
    auto config = Decode<C>(n, wrap);
    if (!config.ok()) return config.error();
    node->SetProcessor(std::make_shared<P>(std::move(config).value())).SetPersistent(persistent).SetTriggerMode(mode);
    return node;
  };
}

// The node's configuration with `mode` written in.
json::Value WithMode(json::Value config, const std::string& mode) {
  if (!config.is_object()) config = json::Value::object();
  config["mode"] = mode;
  return config;
}

Built State(const std::string& mode) {
  Built b;
  b.validator = [mode](json::Value& config) {
    config = WithMode(config, mode);
    StateConfig c;
    return c.Parse(config);
  };
  b.factory = [mode](std::uint64_t id, const types::PBNode& n,
                     const std::vector<types::PBConnection>& c) -> global::Result<NodePtr> {
    auto node = nodereg::BuildNode(id, n, c);
    StateConfig config;
    types::ParseResult parsed = config.Parse(WithMode(n.Data.Config, mode));
    if (parsed.err) return global::Errorf("failed to parse config: %w", parsed.err);
    node->SetProcessor(std::make_shared<StateProcessor>(std::move(config)));
    return node;
  };
  return b;
}

}  // namespace

Value FromJSONFloats(const json::Value& j) {
  if (j.is_object()) {
    Map m;
    for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJSONFloats(it.value()));
    return Value(std::move(m));
  }
  if (j.is_array()) {
    List l;
    for (const auto& e : j) l.push_back(FromJSONFloats(e));
    return Value(std::move(l));
  }
  if (j.is_number()) return Value(j.get<double>());
  return Value::FromJSON(j);
}

std::string ExtractField(const Value& raw, const std::string& path) {
  const Value v = Unwrapped(raw);
  if (v.AsMap() != nullptr) return FromMap(v, path);
  switch (v.kind()) {
    case Value::Kind::kRecord:
    case Value::Kind::kStart:
    case Value::Kind::kNone:
      return FromMap(v.IsNone() ? Value(Map{}) : FromJSONFloats(v.ToJSONValue()), path);
    default:
      return v.String();
  }
}

bool Evaluate(const std::string& op, const std::string& field, const std::string& operand) {
  if (op == "eq") return field == operand;
  if (op == "neq") return field != operand;
  if (op == "contains") return Lower(field).find(Lower(operand)) != std::string::npos;
  const num::Num t = MustDecimal(field);
  const num::Num c = MustDecimal(operand);
  if (op == "gt") return num::Gt(t, c);
  if (op == "gte") return num::Gte(t, c);
  if (op == "lt") return num::Lt(t, c);
  if (op == "lte") return num::Lte(t, c);
  return false;
}

bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNone:
    case Value::Kind::kStart: return true;
    case Value::Kind::kFlag: return *a.Flag() == *b.Flag();
    case Value::Kind::kInt: return *a.Int() == *b.Int();
    case Value::Kind::kFloat: return *a.Float() == *b.Float();
    case Value::Kind::kText: return *a.Text() == *b.Text();
    case Value::Kind::kDecimal: return num::Eq(*a.Decimal(), *b.Decimal());
    case Value::Kind::kList: {
      const List& x = *a.AsList();
      const List& y = *b.AsList();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!SameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::kMap: {
      const Map& x = *a.AsMap();
      const Map& y = *b.AsMap();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !SameValue(i->second, j->second)) return false;
      }
      return true;
    }
    case Value::Kind::kRecord: return a.RecordRef() == b.RecordRef();
    case Value::Kind::kEnvelope: return a.AsEnvelope() == b.AsEnvelope();
  }
  return false;
}

StateProcessor::StateProcessor(StateConfig config) : config_(std::move(config)), sum_(num::Zero()) {}

global::Error StateProcessor::Process(const context::Context&, executer::Node& node) {
  const std::string firing = node.FiringPort();
  std::lock_guard lk(mu_);
  if (firing == "reset") {
    Reset(node);
    return {};
  }
  if (firing != "set") return {};
  const auto inputs = node.GetInputValues();
  auto it = inputs.find("set");
  if (it == inputs.end()) return {};
  return Update(node, it->second);
}

global::Error StateProcessor::Update(executer::Node& node, const Value& raw) {
  const std::string& mode = config_.Mode;
  if (mode == "variable") {
    const Value v = Unwrapped(raw);
    if (SameValue(v, last_value_)) return {};
    last_value_ = v;
    node.Emit("value", v);
    return {};
  }
  if (mode == "counter") {
    node.Emit("value", Value(++count_));
    return {};
  }
  if (mode == "sum" || mode == "average") {
    auto d = ToDecimal(raw);
    if (!d.ok()) return global::Errorf(mode == "sum" ? "state sum: %w" : "state average: %w", d.error());
    sum_ = num::Add(sum_, *d);
    ++count_;
    node.Emit("value", Value(num::Print(mode == "sum" ? sum_ : num::Div(sum_, num::FromInt(count_)))));
    return {};
  }
  if (mode == "buffer") {
    const auto capacity = static_cast<std::size_t>(config_.Capacity);
    const Value v = Unwrapped(raw);
    if (!buffer_full_) {
      buffer_.push_back(v);
      if (buffer_.size() >= capacity) {
        buffer_full_ = true;
        buffer_idx_ = 0;
      }
      node.Emit("value", Value(List(buffer_)));
      return {};
    }
    buffer_[buffer_idx_] = v;
    buffer_idx_ = (buffer_idx_ + 1) % capacity;
    List out;
    out.reserve(capacity);
    for (std::size_t i = 0; i < capacity; ++i) out.push_back(buffer_[(buffer_idx_ + i) % capacity]);
    node.Emit("value", Value(std::move(out)));
    return {};
  }
  if (mode == "latch") {
    latched_ = !latched_;
    node.Emit("value", Value(latched_));
    return {};
  }
  if (mode == "threshold") {
    auto d = ToDecimal(raw);
    if (!d.ok()) return global::Errorf("state threshold: %w", d.error());
    const num::Num t = MustDecimal(config_.Threshold);
    const bool below = config_.Direction == "below";
    const bool crossed = below ? num::Lte(*d, t) : num::Gte(*d, t);
    if (!crossed) {
      above_since_ = false;
      return {};
    }
    if (!above_since_) {
      above_since_ = true;
      node.Emit("value", Value(true));
    }
    return {};
  }
  return {};
}

void StateProcessor::Reset(executer::Node& node) {
  const std::string& mode = config_.Mode;
  if (mode == "sum" || mode == "average") {
    sum_ = num::Zero();
    count_ = 0;
    node.Emit("value", Value("0"));
  } else if (mode == "counter") {
    count_ = 0;
    node.Emit("value", Value(std::int64_t{0}));
  } else if (mode == "latch") {
    latched_ = false;
    node.Emit("value", Value(false));
  } else if (mode == "buffer") {
    buffer_.clear();
    buffer_idx_ = 0;
    buffer_full_ = false;
  } else if (mode == "threshold") {
    above_since_ = false;
  } else if (mode == "variable") {
    last_value_ = Value();
    node.Emit("value", Value());
  }
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string FillPlaceholders(std::string text, const Value& v, Value* data) {
  Value inner = v;
  if (auto env = v.AsEnvelope()) {
    inner = Value(env->data);
    for (const auto& [k, x] : env->Metadata()) ReplaceAll(text, "{{metadata." + k + "}}", x.String());
  }
  if (const Map* m = inner.AsMap()) {
    for (const auto& [k, x] : *m) ReplaceAll(text, "{{input." + k + "}}", x.String());
  }
  ReplaceAll(text, "{{value}}", inner.String());
  if (data != nullptr) *data = std::move(inner);
  return text;
}

void NoteInstance(std::uint64_t instance_id, std::string text, json::Value data) {
  auto r = logging::NewLogRecord(instance_id, logging::kEventError).SetMessage(std::move(text));
  if (!data.is_null()) r.SetData(std::move(data));
  logging::Store().Record(r);
}

std::vector<std::pair<std::string, Built>> Behaviours() {
  std::vector<std::pair<std::string, Built>> out = {
      {"start", {nullptr, Simple([] { return std::make_shared<StartProcessor>(); }, false)}},
      {"control", {Validator<ControlConfig>(), WithConfig<ControlConfig, WaitProcessorFor<ControlConfig>>(true, false)}},
      {"cron", {Validator<CronConfig>(), WithConfig<CronConfig, CronProcessor>(true, true)}},
      {"webhookIn", {Validator<WebhookInConfig>(), WithConfig<WebhookInConfig, WaitProcessorFor<WebhookInConfig>>(true, false)}},
      {"condition", {Validator<ConditionConfig>(), WithConfig<ConditionConfig, ConditionProcessor>(false, true)}},
      {"compose",
       {Validator<ComposeConfig>(),
        WithConfig<ComposeConfig, ComposeProcessor>(false, true, executer::TriggerMode::kOnAll)}},
      {"lastValue", State("variable")},
      {"rollingWindow", State("buffer")},
      {"counter", State("counter")},
      {"toggleSwitch", State("latch")},
  };
  for (auto& b : SinkBehaviours()) out.push_back(std::move(b));
  for (auto& b : MarketBehaviours()) out.push_back(std::move(b));
  for (auto& b : TradingBehaviours()) out.push_back(std::move(b));
  for (auto& b : AIBehaviours()) out.push_back(std::move(b));
  for (auto& b : NotificationBehaviours()) out.push_back(std::move(b));
  for (auto& b : PluginBehaviours()) out.push_back(std::move(b));
  return out;
}

}  // namespace datapipes::nodes
