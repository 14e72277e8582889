#pragma once
// Progress reports of tool calls: one "running" event when a call starts and
// one "done" or "error" event when it ends, sent to the turn's collector or
// pushed to the user's browsers as "datasrc-stream-chunk".

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "global/rec.hpp"

namespace aichat {

/// One progress report of one tool call.
struct ToolUseEvent {
  std::string Name;
  std::string Label;   // the name when the tool has no label
  std::string Title;   // one-line summary of the call
  std::string State;   // "running", "done" or "error"
  std::string Input;   // raw JSON input, cut to 300 bytes
  std::string Output;  // done: result cut to 200 bytes; error: the whole error text
  std::string Detail;  // longer view of the input

  static void Describe(rec::Record<ToolUseEvent>& r) {
    r.Name("aichat.ToolUseEvent");
    r.Field("Name", &ToolUseEvent::Name).Json("name");
    r.Field("Label", &ToolUseEvent::Label).Json("label");
    r.Field("Title", &ToolUseEvent::Title).Json("title").OmitEmpty();
    r.Field("State", &ToolUseEvent::State).Json("state");
    r.Field("Input", &ToolUseEvent::Input).Json("input").OmitEmpty();
    r.Field("Output", &ToolUseEvent::Output).Json("output").OmitEmpty();
    r.Field("Detail", &ToolUseEvent::Detail).Json("detail").OmitEmpty();
  }
  bool operator==(const ToolUseEvent&) const = default;
};

using EmitFunc = std::function<void(const ToolUseEvent&)>;

/// One per assistant turn: keeps the input of the latest finished call of
/// each tool and, optionally, where the turn's events go. A new collector is
/// ready to use. Thread-safe, except that the emit function is set before
/// the turn's tools run and not changed during the turn.
class ToolUseCollector {
 public:
  /// Events go to `emit` instead of the browser push.
  void SetEmitFunc(EmitFunc emit);
  /// The raw JSON input of the latest finished call of `tool`; none while
  /// no call of it has finished.
  std::optional<std::string> Input(std::string_view tool) const;

  // Used by the wrapped tools.
  void RecordInput(const std::string& tool, std::string input);
  /// The emit function, read without the lock (set before the turn).
  const EmitFunc& Emitter() const { return emit_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> inputs_;
  EmitFunc emit_;
};

}  // namespace aichat
