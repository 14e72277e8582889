#pragma once
// A session's append-only event log and its projection into the messages a
// model step is built from.
//
//   if (auto err = agentcore::Validate(ev)) return err;        // before appending
//   auto msgs = agentcore::DeriveMessages(log);                 // before each model step
//   if (!msgs.ok()) ...  // "tool/result @12: invalid JSON at offset 3"
//
// Compaction is part of the projection: a "user/message" whose payload holds
// {"surfaceOp":{"replace":{"start":F,"end":T}}} removes the messages built
// before it whose Seq lies in F..T and stands in their place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "global/error.hpp"

namespace agentcore {

/// One of the 15 names of kEventTypes.
using EventType = std::string;

inline constexpr std::string_view kTurnStart = "turn/start";
inline constexpr std::string_view kTurnEnd = "turn/end";
inline constexpr std::string_view kStepStart = "step/start";
inline constexpr std::string_view kStepEnd = "step/end";
inline constexpr std::string_view kRequestHeader = "request/header";
inline constexpr std::string_view kUserMessage = "user/message";
inline constexpr std::string_view kAssistantChunk = "assistant/chunk";
inline constexpr std::string_view kAssistantMessage = "assistant/message";
inline constexpr std::string_view kToolCall = "tool/call";
inline constexpr std::string_view kToolResult = "tool/result";
inline constexpr std::string_view kApprovalAuto = "approval/auto";
inline constexpr std::string_view kApprovalAsked = "approval/asked";
inline constexpr std::string_view kApprovalDecided = "approval/decided";
inline constexpr std::string_view kCompactionStart = "compaction/start";
inline constexpr std::string_view kCompactionEnd = "compaction/end";

/// Every accepted event type, in the order above.
inline constexpr std::string_view kEventTypes[] = {
    kTurnStart,       kTurnEnd,     kStepStart,   kStepEnd,      kRequestHeader,
    kUserMessage,     kAssistantChunk, kAssistantMessage, kToolCall, kToolResult,
    kApprovalAuto,    kApprovalAsked,  kApprovalDecided,  kCompactionStart, kCompactionEnd,
};

/// True for exactly the names of kEventTypes (case-sensitive).
bool IsEventType(std::string_view type);

/// One entry of a session's log.
struct Event {
  /// Never empty.
  std::string SessionID;
  /// 1 for the first event, then consecutive; assigned by the event store.
  std::int64_t Seq = 0;
  EventType Type;
  /// Milliseconds since the Unix epoch; 0 asks the store to stamp the time.
  std::int64_t Time = 0;
  /// One JSON object as text; "{}" when it has no keys.
  std::string Data;
};

/// Payload of errors about a malformed event; the error reads
/// "invalid event: <Reason>".
struct ErrInvalidEvent {
  std::string Reason;
};
/// Payload of errors about an event type outside the vocabulary; the error
/// reads "unknown event type: <Type>".
struct ErrUnknownEventType {
  std::string Type;
};

/// The first failing check of: session id present, known type, time not
/// negative, payload present. Seq is the store's business.
global::Error Validate(const Event& ev);

/// The model-facing messages of one session's log, in log order: user and
/// assistant messages, tool calls added to the assistant message before
/// them, tool results as tool messages. Fails on an unknown type or a
/// payload that does not decode ("<type> @<seq>: <cause>"); no partial list.
/// Session ids, times and gaps in Seq are not checked.
global::Result<std::vector<Message>> DeriveMessages(const std::vector<Event>& events);

}  // namespace agentcore
