#include "agentcore/events.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "agentcore/payloads.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"

namespace agentcore {
namespace {

global::Error Invalid(std::string reason) {
  std::string text = "invalid event: " + reason;
  return global::Error::WithPayload(std::move(text), ErrInvalidEvent{std::move(reason)});
}

global::Error UnknownType(const std::string& type) {
  return global::Error::WithPayload("unknown event type: " + type, ErrUnknownEventType{type});
}

bool IsToolEvent(std::string_view type) { return type == kToolCall || type == kToolResult; }

struct ToolResultEvent {
  ToolResultInfo Result;
  std::int64_t Seq = 0;
};

Message ToolMessage(std::int64_t seq, std::vector<ToolResultInfo> results) {
  Message m{.Role = "tool", .Seq = seq, .ToolResults = std::move(results)};
  if (m.ToolResults.size() == 1) {
    m.CallID = m.ToolResults[0].CallID;
    m.Text = m.ToolResults[0].Text;
  }
  return m;
}

// One run of consecutive tool/call and tool/result events. Results whose
// call lies in the same run go into one tool message; the others (their
// call came before another event split the run) get a message each.
global::Error ProjectToolBatch(std::vector<Message>& out, const Event* first, const Event* last) {
  std::vector<ToolCallInfo> calls;
  std::vector<ToolResultEvent> results;
  std::unordered_set<std::string> known;
  for (const Event* ev = first; ev != last; ++ev) {
    if (ev->Type == kToolCall) {
      ToolCallData d;
      if (auto err = rec::FromJSON(ev->Data, d)) return global::Errorf("tool/call @%d: %w", ev->Seq, err);
      known.insert(d.CallID);
      calls.push_back({.CallID = std::move(d.CallID), .Name = std::move(d.Name), .Args = std::move(d.Args)});
    } else {
      ToolResultData d;
      if (auto err = rec::FromJSON(ev->Data, d)) return global::Errorf("tool/result @%d: %w", ev->Seq, err);
      results.push_back(
          {.Result = {.CallID = std::move(d.CallID), .Name = std::move(d.Name), .Text = std::move(d.Text)},
           .Seq = ev->Seq});
    }
  }
  if (!calls.empty()) {
    if (!out.empty() && out.back().Role == "assistant") {
      auto& to = out.back().ToolCalls;
      to.insert(to.end(), std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
    } else {
      out.push_back({.Role = "assistant", .Seq = first->Seq, .ToolCalls = std::move(calls)});
    }
  }
  std::vector<Message> added;
  std::vector<ToolResultInfo> matched;
  std::int64_t matched_seq = 0;
  std::vector<ToolResultEvent> orphans;
  for (auto& r : results) {
    if (known.count(r.Result.CallID) != 0) {
      if (matched.empty()) matched_seq = r.Seq;
      matched.push_back(std::move(r.Result));
    } else {
      orphans.push_back(std::move(r));
    }
  }
  if (!matched.empty()) added.push_back(ToolMessage(matched_seq, std::move(matched)));
  for (auto& o : orphans) added.push_back(ToolMessage(o.Seq, {std::move(o.Result)}));
  std::stable_sort(added.begin(), added.end(), [](const Message& a, const Message& b) { return a.Seq < b.Seq; });
  out.insert(out.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return {};
}

}  // namespace

bool IsEventType(std::string_view type) {
  return std::find(std::begin(kEventTypes), std::end(kEventTypes), type) != std::end(kEventTypes);
}

global::Error Validate(const Event& ev) {
  if (ev.SessionID.empty()) return Invalid("empty session id");
  if (!IsEventType(ev.Type)) return UnknownType(ev.Type);
  if (ev.Time < 0) return Invalid("negative timestamp");
  if (ev.Data.empty()) return Invalid("empty data payload");
  return {};
}

global::Result<std::vector<Message>> DeriveMessages(const std::vector<Event>& events) {
  std::vector<Message> out;
  out.reserve(events.size());
  const Event* end = events.data() + events.size();
  for (const Event* ev = events.data(); ev != end;) {
    if (!IsEventType(ev->Type)) return UnknownType(ev->Type);
    if (ev->Type == kUserMessage) {
      UserMessageData d;
      if (auto err = rec::FromJSON(ev->Data, d)) return global::Errorf("user/message @%d: %w", ev->Seq, err);
      if (d.SurfaceOp && d.SurfaceOp->Replace) {
        const auto [start, stop] = std::pair(d.SurfaceOp->Replace->Start, d.SurfaceOp->Replace->End);
        std::erase_if(out, [&](const Message& m) { return m.Seq >= start && m.Seq <= stop; });
      }
      out.push_back({.Role = "user", .Text = std::move(d.Text), .Seq = ev->Seq, .Images = std::move(d.Images)});
      ++ev;
    } else if (ev->Type == kAssistantMessage) {
      AssistantMessageData d;
      if (auto err = rec::FromJSON(ev->Data, d)) return global::Errorf("assistant/message @%d: %w", ev->Seq, err);
      out.push_back({.Role = "assistant", .Text = std::move(d.Text), .Seq = ev->Seq, .Reasoning = std::move(d.Reasoning)});
      ++ev;
    } else if (IsToolEvent(ev->Type)) {
      const Event* run_end = ev;
      while (run_end != end && IsToolEvent(run_end->Type)) ++run_end;
      if (auto err = ProjectToolBatch(out, ev, run_end)) return err;
      ev = run_end;
    } else {
      ++ev;
    }
  }
  return out;
}

}  // namespace agentcore
