#pragma once
// The Agent Client Protocol's records as this server speaks them, with their
// JSON forms. Raw JSON values (`_meta`, raw tool input and output, unknown
// blocks, error data) are held as compact JSON text and pass through
// unchanged. Optional keys are left out when empty; where a record must tell
// an absent key from an empty one it uses std::optional.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "global/error.hpp"

namespace acpclient {

using Json = nlohmann::ordered_json;

// --- Handshake ---

struct Implementation {
  std::string Name, Title, Version;
};
struct FileSystemCapabilities {
  bool ReadTextFile = false, WriteTextFile = false;
};
struct ClientCapabilities {
  FileSystemCapabilities FS;
};
struct PromptCapabilities {
  bool Image = false, Audio = false, EmbeddedContext = false;
};
struct MCPCapabilities {
  bool HTTP = false, SSE = false;
};
/// Decoded by presence: a key that is there and not null counts as true.
struct SessionCapabilities {
  bool Resume = false, Close = false;
};
struct AgentCapabilities {
  bool LoadSession = false;
  PromptCapabilities Prompt;
  MCPCapabilities MCP;
  SessionCapabilities Session;
};
struct AuthMethod {
  std::string Type, ID, Name, Description;
};
struct InitializeResult {
  std::int64_t ProtocolVersion = 0;
  AgentCapabilities Capabilities;
  std::vector<AuthMethod> AuthMethods;
  Implementation AgentInfo;
};

// --- MCP server descriptors handed to an agent ---

struct HTTPHeader {
  std::string Name, Value;
};
struct EnvVar {
  std::string Name, Value;
};
/// "http" and "sse" are written with URL and headers; every other type
/// (the stdio form) with command, arguments and environment.
struct McpServer {
  std::string Type, Name, URL;
  std::vector<HTTPHeader> Headers;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<EnvVar> Env;
};

// --- Content ---

struct ResourceContents {
  std::string URI, MimeType, Text, Blob;
};
/// A block of a type this server does not know keeps its input in `Raw` and
/// is written back as received.
struct ContentBlock {
  std::string Type, Text, Data, MimeType, URI, Name, Title, Description;
  std::int64_t Size = 0;
  std::optional<ResourceContents> Resource;
  std::string Raw;
};

// --- Tool calls ---

struct ToolCallContent {
  std::string Type;
  std::optional<ContentBlock> Content;
  std::string Path, OldText, NewText;
  std::string Raw;
};
struct ToolCallLocation {
  std::string Path;
  std::int64_t Line = 0;
};
struct ToolCall {
  std::string ToolCallID, Title, Name, Kind, Status;
  std::vector<ToolCallContent> Content;
  std::vector<ToolCallLocation> Locations;
  std::string RawInput, RawOutput, Meta;
};
/// A change to a tool call: only the keys that are present apply.
struct ToolCallUpdate {
  std::string ToolCallID;
  std::optional<std::string> Name, Title, Kind, Status;
  std::optional<std::vector<ToolCallContent>> Content;
  std::optional<std::vector<ToolCallLocation>> Locations;
  std::string RawInput, RawOutput, Meta;
};

// --- Session updates ---

struct AgentMessageChunk {
  std::string MessageID;
  ContentBlock Content;
};
struct PlanEntry {
  std::string Content, Priority, Status;
};
struct PlanUpdate {
  std::vector<PlanEntry> Entries;
};
struct UsageCost {
  double Amount = 0;
  std::string Currency;
};
struct UsageUpdate {
  std::int64_t UsedTokens = 0, WindowTokens = 0;
  std::optional<UsageCost> Cost;
};
struct SessionInfoUpdate {
  std::optional<std::string> Title, UpdatedAt;
};

/// One "session/update": its kind ("sessionUpdate"), the session it belongs
/// to (from the notification) and the whole update object.
struct SessionUpdate {
  std::string Kind;
  std::string SessionID;
  /// The update object's text when it came as text; empty when the reader
  /// kept it decoded in Parsed or Chunk (RawJSON gives the text either way).
  std::string Raw;
  /// The decoded update object, when the reader kept it; Decode reads it
  /// instead of Raw.
  std::shared_ptr<const Json> Parsed;
  /// The chunk of an "agent_message_chunk" or "agent_thought_chunk" that
  /// the reader decoded straight from the line; the update's other members
  /// are not kept (a connection made WithUpdateText keeps them in Parsed
  /// instead).
  std::optional<AgentMessageChunk> Chunk;
  /// The update object as compact JSON text; for an update held as Chunk,
  /// the kind, message ID and content block written from the record.
  std::string RawJSON() const;
  /// Decodes the update object into the payload record of its kind; fails
  /// with "acp: decode session update %q: %w".
  template <class T>
  global::Error Decode(T& out) const;
};

// --- Permissions ---

struct PermissionOption {
  std::string ID, Name, Kind;
};
struct PermissionRequest {
  std::string SessionID;
  ToolCallUpdate ToolCall;
  std::vector<PermissionOption> Options;
};
/// "selected" with one offered option's ID, or "cancelled".
struct PermissionOutcome {
  std::string Outcome, OptionID;
};

// --- Sessions ---

struct ModelInfo {
  std::string ModelID, Name, Description;
};
struct SessionModelState {
  std::string CurrentModelID;
  std::vector<ModelInfo> AvailableModels;
  /// The configuration option through which the agent offers its models;
  /// empty for plain model state. Never on the wire.
  std::string ConfigID;
  bool Has(std::string_view model_id) const;
};
struct ModeInfo {
  std::string ID, Name, Description;
};
struct SessionModeState {
  std::string CurrentModeID;
  std::vector<ModeInfo> AvailableModes;
};
struct ConfigOptionValue {
  std::string Value, Name, Description;
};
struct SessionConfigOption {
  std::string ID, Name, Category, Type, CurrentValue;
  std::vector<ConfigOptionValue> Values;
};
struct SessionSetup {
  std::string SessionID;
  std::optional<SessionModelState> Models;
  std::optional<SessionModeState> Modes;
};

struct PromptUsage {
  std::int64_t InputTokens = 0, OutputTokens = 0, TotalTokens = 0, ThoughtTokens = 0,
               CachedReadTokens = 0, CachedWriteTokens = 0;
};
struct PromptResult {
  std::string StopReason;
  std::optional<PromptUsage> Usage;
};

// --- JSON forms (throw nlohmann::json::exception on a mismatch) ---

void to_json(Json& j, const Implementation& v);
void from_json(const Json& j, Implementation& v);
void to_json(Json& j, const ClientCapabilities& v);
void from_json(const Json& j, InitializeResult& v);
void to_json(Json& j, const McpServer& v);
void from_json(const Json& j, McpServer& v);
void to_json(Json& j, const ResourceContents& v);
void from_json(const Json& j, ResourceContents& v);
void to_json(Json& j, const ContentBlock& v);
void from_json(const Json& j, ContentBlock& v);
void to_json(Json& j, const ToolCallContent& v);
void from_json(const Json& j, ToolCallContent& v);
void to_json(Json& j, const ToolCallLocation& v);
void from_json(const Json& j, ToolCallLocation& v);
void to_json(Json& j, const ToolCall& v);
void from_json(const Json& j, ToolCall& v);
void to_json(Json& j, const ToolCallUpdate& v);
void from_json(const Json& j, ToolCallUpdate& v);
void from_json(const Json& j, AgentMessageChunk& v);
void from_json(const Json& j, PlanUpdate& v);
void from_json(const Json& j, UsageUpdate& v);
void from_json(const Json& j, SessionInfoUpdate& v);
void from_json(const Json& j, PermissionRequest& v);
void to_json(Json& j, const PermissionOutcome& v);
void from_json(const Json& j, SessionConfigOption& v);
void from_json(const Json& j, SessionModelState& v);
void from_json(const Json& j, SessionModeState& v);
void from_json(const Json& j, PromptUsage& v);

/// Compact JSON text of a record.
template <class T>
std::string Marshal(const T& v) {
  Json j;
  to_json(j, v);
  return j.dump();
}

/// Decodes JSON text into a record; the error carries the decoder's text.
template <class T>
global::Error Unmarshal(std::string_view text, T& out) {
  try {
    from_json(Json::parse(text), out);
    return {};
  } catch (const std::exception& e) {
    return global::Error::New(e.what());
  }
}

global::Error DecodeUpdateError(const std::string& kind, const global::Error& cause);

template <class T>
global::Error SessionUpdate::Decode(T& out) const {
  if constexpr (std::is_same_v<T, AgentMessageChunk>) {
    if (Chunk && !Parsed) {
      out = *Chunk;
      return {};
    }
  }
  if (Chunk && !Parsed && Raw.empty()) {
    if (auto err = Unmarshal(RawJSON(), out)) return DecodeUpdateError(Kind, err);
    return {};
  }
  if (Parsed) {
    try {
      from_json(*Parsed, out);
      return {};
    } catch (const std::exception& e) {
      return DecodeUpdateError(Kind, global::Error::New(e.what()));
    }
  }
  if (auto err = Unmarshal(Raw, out)) return DecodeUpdateError(Kind, err);
  return {};
}

}  // namespace acpclient
