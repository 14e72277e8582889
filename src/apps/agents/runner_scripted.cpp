// The scripted AI service of the run engine's tests.

#include "apps/agents/runner_scripted.hpp"

#include <chrono>
#include <map>

#include "aiproviders/registry/registry.hpp"
#include "global/format.hpp"
#include "ratelimit/caller_context.hpp"

namespace agents::scripted {

namespace {

struct Script {
  std::vector<Step> steps;
  std::size_t next = 0;
  std::vector<Request> requests;
};

// The registered service: its scripts and what each call carried live on
// it, so a test's registry state owns them and ends with them.
class Provider final : public aiproviders::registry::Provider, public std::enable_shared_from_this<Provider> {
 public:
  global::Result<llm::ModelPtr> Build(const std::string& model, const aiproviders::registry::Config& config) const override;
  std::string CatalogID() const override { return kService; }
  std::string ID() const override { return kService; }
  aiproviders::registry::Levels ReasoningLevels(const std::string&) const override { return std::nullopt; }
  bool StripModelPrefix() const override { return false; }
  aiproviders::registry::ProviderOptions Thinking(const std::string& level,
                                                  const aiproviders::registry::Levels& declared) const override {
    return aiproviders::registry::EffortThinking(level, declared);
  }

  void Define(const std::string& name, std::vector<Step> steps) const {
    std::lock_guard lock(mu_);
    scripts_[name] = Script{.steps = std::move(steps)};
  }
  std::vector<Request> Requests(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(name);
    return it == scripts_.end() ? std::vector<Request>{} : it->second.requests;
  }
  // Records the call and hands out the script's next step.
  global::Result<Step> Next(const std::string& script, Request req) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(script);
    if (it == scripts_.end()) return global::Errorf("script %q is not defined", script);
    it->second.requests.push_back(std::move(req));
    const std::size_t index = it->second.next++;
    if (index >= it->second.steps.size())
      return global::Errorf("script %q has no step %d", script, static_cast<int>(index + 1));
    return it->second.steps[index];
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, Script> scripts_;
};

class Model : public llm::LanguageModel {
 public:
  Model(std::shared_ptr<const Provider> provider, std::string model, std::string script)
      : provider_(std::move(provider)), model_(std::move(model)), script_(std::move(script)) {}
  std::string ModelID() const override { return model_; }
  const std::shared_ptr<const Provider>& Service() const { return provider_; }
  global::Result<llm::GenerateResult> Generate(const context::Context& c, const llm::CallOptions& o) const override {
    return Stream(c, o, [](const llm::StreamEvent&) { return global::Error(); });
  }
  global::Result<llm::GenerateResult> Stream(const context::Context& c, const llm::CallOptions& o,
                                             const llm::StreamSink& sink) const override {
    Request req{.model = model_, .system = o.system, .messages = o.messages};
    for (const auto& t : o.tools) req.tools.push_back(t.name);
    if (auto caller = ratelimit::CallerFrom(c)) {
      req.caller_kind = caller->Kind;
      req.caller_component = caller->Component;
      req.caller_class = caller->Class;
      req.caller_connection = caller->ConnectionID;
    }
    auto next = provider_->Next(script_, std::move(req));
    if (!next.ok()) return next.error();
    Step step = std::move(next).value();
    llm::GenerateResult out{.model_id = model_, .finish_reason = step.finish, .usage = step.usage, .steps = 1};
    for (const auto& r : step.reasoning) {
      if (auto err = sink({.kind = llm::StreamEvent::Kind::kReasoning, .text = r})) return err;
      out.reasoning += r;
    }
    for (const auto& t : step.chunks) {
      if (auto err = sink({.kind = llm::StreamEvent::Kind::kText, .text = t})) return err;
      out.text += t;
    }
    if (step.hold) {
      step.hold->Arrive();
      auto reg = c.OnCancel([latch = step.hold] {
        std::lock_guard lock(latch->mu);
        latch->cv.notify_all();
      });
      std::unique_lock lock(step.hold->mu);
      step.hold->cv.wait(lock, [&] { return step.hold->Released() || c.IsDone(); });
      if (c.IsDone()) return c.Err();
    }
    if (c.IsDone()) return c.Err();
    if (!step.error.empty()) return global::Error::New(step.error);
    for (const auto& call : step.calls) {
      if (auto err = sink({.kind = llm::StreamEvent::Kind::kToolCall, .call = call})) return err;
      out.tool_calls.push_back(call);
    }
    (void)sink({.kind = llm::StreamEvent::Kind::kFinish, .usage = step.usage, .finish_reason = step.finish});
    return out;
  }

 private:
  std::shared_ptr<const Provider> provider_;
  std::string model_;
  std::string script_;
};

global::Result<llm::ModelPtr> Provider::Build(const std::string& model,
                                              const aiproviders::registry::Config& config) const {
  std::string script = config.is_object() ? config.value("script", std::string()) : std::string();
  if (script.empty()) return global::Error::New("scripted: the connection names no script");
  return llm::ModelPtr(std::make_shared<Model>(shared_from_this(), model, std::move(script)));
}

// The provider of the registry state now installed; none before Register.
// The registry keeps its own wrapper of each provider, so the way back to
// ours is one of its models.
std::shared_ptr<const Provider> Installed() {
  auto reg = aiproviders::registry::Lookup(kService);
  if (!reg) return nullptr;
  auto model = reg->Build("", aiproviders::registry::Config{{"script", "-"}});
  if (!model.ok()) return nullptr;
  auto ours = std::dynamic_pointer_cast<const Model>(*model);
  return ours ? ours->Service() : nullptr;
}

}  // namespace

void Latch::Release() {
  std::lock_guard lock(mu);
  released_ = true;
  cv.notify_all();
}

bool Latch::WaitReached(int ms) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return reached_; });
}

void Latch::Arrive() {
  std::lock_guard lock(mu);
  reached_ = true;
  cv.notify_all();
}

bool Latch::Released() const { return released_; }

void Register() {
  if (aiproviders::registry::Lookup(kService)) return;
  aiproviders::registry::Register(std::make_shared<Provider>());
}

void Define(const std::string& name, std::vector<Step> steps) {
  auto p = Installed();
  if (!p) {
    Register();
    p = Installed();
  }
  p->Define(name, std::move(steps));
}

std::vector<Request> Requests(const std::string& name) {
  auto p = Installed();
  return p ? p->Requests(name) : std::vector<Request>{};
}

}  // namespace agents::scripted
