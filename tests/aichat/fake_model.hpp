#pragma once
// A scripted language model: it calls the turn's client tools as a model
// would, one call after another or several at once, and keeps what each
// call gave back.

#include <string>
#include <thread>
#include <vector>

#include "aichat/resolve.hpp"
#include "context/context.hpp"

namespace aichattest {

struct ToolCall {
  std::string tool;
  std::string input;
};

struct CallOutcome {
  bool found = false;  // the model named a tool the turn does not offer
  bool ok = false;
  std::string text;  // the result, or the error's text
};

class FakeModel {
 public:
  explicit FakeModel(std::vector<aichat::ClientTool> tools) : tools_(std::move(tools)) {}

  /// The tool names offered to the model, in order.
  std::vector<std::string> Offered() const {
    std::vector<std::string> out;
    for (const auto& t : tools_) out.push_back(t.Name);
    return out;
  }
  const aichat::ClientTool* Find(const std::string& name) const {
    for (const auto& t : tools_) {
      if (t.Name == name) return &t;
    }
    return nullptr;
  }

  /// One call, as the client runs it.
  CallOutcome Call(const ToolCall& call, const context::Context& c = context::Background()) const {
    const aichat::ClientTool* t = Find(call.tool);
    if (t == nullptr) return {};
    auto r = t->Function(c, call.input);
    return {.found = true, .ok = r.ok(), .text = r.ok() ? *r : r.error().Text()};
  }

  /// Several calls of one model answer run at once, each on its own thread.
  std::vector<CallOutcome> CallAtOnce(const std::vector<ToolCall>& calls,
                                      const context::Context& c = context::Background()) const {
    std::vector<CallOutcome> out(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back([&, i] { out[i] = Call(calls[i], c); });
    }
    for (auto& t : threads) t.join();
    return out;
  }

 private:
  std::vector<aichat::ClientTool> tools_;
};

}  // namespace aichattest
