#pragma once
// The reader's quick path for the agent's most frequent line: a
// "session/update" notification carrying an agent message or thought chunk.
// It reads the line once, straight into the update record, without a JSON
// tree. Every line it cannot read exactly as the tree reader would goes to
// the tree reader, whose answer (and error text) is the one that counts.

#include <string>
#include <string_view>

#include "acpclient/records.hpp"

namespace acpclient {

/// What ReadChunkUpdate made of a line.
enum class ChunkRead {
  /// `out` holds the update: Kind, SessionID and Chunk.
  kChunk,
  /// Not read here; `out` is unspecified. The line goes to the tree reader.
  kOther,
};

/// Reads a compact or spaced "session/update" notification (no ID, or a
/// null one) whose update is an "agent_message_chunk" or
/// "agent_thought_chunk" into `out`. Members it does not use are checked
/// for well-formed JSON and skipped. Gives kOther for every other line and
/// for a line it leaves to the tree reader: malformed text, nesting past
/// json::kMaxDepth, a member name with escapes, a repeated member it reads,
/// a member it reads holding another type than the records expect, a
/// content block of a type the records keep raw or with a resource, and a
/// "result" or "error" member. `out` may be reused from line to line: every
/// field the line does not set is emptied.
ChunkRead ReadChunkUpdate(std::string_view line, SessionUpdate& out);

/// ReadChunkUpdate over a connection's lines, one after another, into a
/// record of its own. An agent streams a message as lines that differ only
/// in the chunk's text, so the bytes before and after the text's value are
/// kept from the last chunk line read: a line made of those same bytes
/// around a string (or null) is read from that value alone, with every
/// other field as the last line left it. Any other line is read whole.
class ChunkLines {
 public:
  ChunkRead Read(std::string_view line);
  /// The update of the last line read as kChunk; unspecified after kOther.
  const SessionUpdate& Update() const { return update_; }

 private:
  SessionUpdate update_;
  bool shaped_ = false;  // head_ and tail_ hold the last chunk line's bytes
  std::string head_;     // before the text's value
  std::string tail_;     // after it
};

}  // namespace acpclient
