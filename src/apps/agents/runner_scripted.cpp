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

std::mutex g_mu;
std::map<std::string, Script>& Scripts() {
  static std::map<std::string, Script> m;
  return m;
}

class Model : public llm::LanguageModel {
 public:
  Model(std::string model, std::string script) : model_(std::move(model)), script_(std::move(script)) {}
  std::string ModelID() const override { return model_; }
  global::Result<llm::GenerateResult> Generate(const context::Context& c, const llm::CallOptions& o) const override {
    return Stream(c, o, [](const llm::StreamEvent&) { return global::Error(); });
  }
  global::Result<llm::GenerateResult> Stream(const context::Context& c, const llm::CallOptions& o,
                                             const llm::StreamSink& sink) const override {
    Step step;
    std::size_t index = 0;
    {
      std::lock_guard lock(g_mu);
      auto it = Scripts().find(script_);
      if (it == Scripts().end()) return global::Errorf("script %q is not defined", script_);
      Request req{.model = model_, .system = o.system, .messages = o.messages};
      for (const auto& t : o.tools) req.tools.push_back(t.name);
      if (auto caller = ratelimit::CallerFrom(c)) {
        req.caller_kind = caller->Kind;
        req.caller_component = caller->Component;
        req.caller_class = caller->Class;
        req.caller_connection = caller->ConnectionID;
      }
      it->second.requests.push_back(std::move(req));
      index = it->second.next++;
      if (index >= it->second.steps.size())
        return global::Errorf("script %q has no step %d", script_, static_cast<int>(index + 1));
      step = it->second.steps[index];
    }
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
  std::string model_;
  std::string script_;
};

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
  aiproviders::registry::Register(aiproviders::registry::EffortProvider(
      kService,
      [](const std::string& model, const aiproviders::registry::Config& config) -> global::Result<llm::ModelPtr> {
        std::string script = config.is_object() ? config.value("script", std::string()) : std::string();
        if (script.empty()) return global::Error::New("scripted: the connection names no script");
        return llm::ModelPtr(std::make_shared<Model>(model, script));
      }));
}

void Define(const std::string& name, std::vector<Step> steps) {
  std::lock_guard lock(g_mu);
  Scripts()[name] = Script{.steps = std::move(steps)};
}

std::vector<Request> Requests(const std::string& name) {
  std::lock_guard lock(g_mu);
  auto it = Scripts().find(name);
  return it == Scripts().end() ? std::vector<Request>{} : it->second.requests;
}

}  // namespace agents::scripted
