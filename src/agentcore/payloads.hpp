#pragma once
// The payload records of the log events that the projection reads. Keys not
// listed are ignored when decoding; writers add more (see events.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/rec.hpp"

namespace agentcore {

/// An inclusive range of message positions.
struct SurfaceRange {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  static void Describe(rec::Record<SurfaceRange>& r) {
    r.Field("Start", &SurfaceRange::Start).Json("start");
    r.Field("End", &SurfaceRange::End).Json("end");
  }
};

/// What a user message does to the messages before it.
struct SurfaceOp {
  /// The messages this one replaces (a compaction summary).
  std::optional<SurfaceRange> Replace;
  static void Describe(rec::Record<SurfaceOp>& r) {
    r.Field("Replace", &SurfaceOp::Replace).Json("replace").OmitEmpty();
  }
};

/// "user/message".
struct UserMessageData {
  std::string Text;
  /// Data URLs ("data:<type>;base64,<bytes>"), passed to the model unchanged.
  std::vector<std::string> Images;
  std::optional<agentcore::SurfaceOp> SurfaceOp;
  static void Describe(rec::Record<UserMessageData>& r) {
    r.Field("Text", &UserMessageData::Text).Json("text");
    r.Field("Images", &UserMessageData::Images).Json("images").OmitEmpty();
    r.Field("SurfaceOp", &UserMessageData::SurfaceOp).Json("surfaceOp").OmitEmpty();
  }
};

/// "assistant/message".
struct AssistantMessageData {
  std::string Text;
  std::string Reasoning;
  static void Describe(rec::Record<AssistantMessageData>& r) {
    r.Field("Text", &AssistantMessageData::Text).Json("text");
    r.Field("Reasoning", &AssistantMessageData::Reasoning).Json("reasoning").OmitEmpty();
  }
};

/// "tool/call"; `Args` is the arguments' JSON text inside a string.
struct ToolCallData {
  std::string CallID;
  std::string Name;
  std::string Args;
  static void Describe(rec::Record<ToolCallData>& r) {
    r.Field("CallID", &ToolCallData::CallID).Json("callID");
    r.Field("Name", &ToolCallData::Name).Json("name");
    r.Field("Args", &ToolCallData::Args).Json("args");
  }
};

/// "tool/result".
struct ToolResultData {
  std::string CallID;
  std::string Name;
  std::string Text;
  static void Describe(rec::Record<ToolResultData>& r) {
    r.Field("CallID", &ToolResultData::CallID).Json("callID");
    r.Field("Name", &ToolResultData::Name).Json("name");
    r.Field("Text", &ToolResultData::Text).Json("text");
  }
};

}  // namespace agentcore
