#include "apps/chat/body_validators.hpp"

#include <optional>

#include "apps/chat/internal/body_read.hpp"
#include "global/format.hpp"
#include "global/json_valid.hpp"

namespace chat {
namespace {

using internal::BodyMember;
using internal::ReadBool;
using internal::ReadInt;
using internal::ReadText;
using internal::ReadTexts;
using internal::ReadUint;

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) {
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A nested record: `out` is null when absent or null; false when the
// member is not an object.
bool ReadObject(const json::Value& o, const char* key, const json::Value*& out) {
  out = BodyMember(o, key);
  return !out || out->is_object();
}

// A full media reference; null reads as absent.
bool ReadMediaRef(const json::Value& v, std::string* blob_id = nullptr) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  std::string id, text;
  std::int64_t n = 0;
  for (const char* k : {"thumbnailBlobId", "decryptionKey", "fileName", "mime"}) {
    if (!ReadText(v, k, text)) return false;
  }
  for (const char* k : {"sizeBytes", "formatVersion", "chunkSize", "totalChunks", "width", "height"}) {
    if (!ReadInt(v, k, n)) return false;
  }
  if (!ReadText(v, "blobId", id)) return false;
  if (blob_id) *blob_id = std::move(id);
  return true;
}

bool ReadMediaRefs(const json::Value& o, const char* key, std::size_t& count) {
  const json::Value* v = BodyMember(o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const json::Value& e : *v) {
    if (!ReadMediaRef(e)) return false;
  }
  count = v->size();
  return true;
}

struct Collab {
  std::string mode;
  std::vector<std::string> roles, tools;
  bool frozen = false;
  std::int64_t frozen_until = 0;
};

bool ReadCollab(const json::Value& o, bool with_indicators, Collab& out) {
  const json::Value* c = nullptr;
  if (!ReadObject(o, "collab", c)) return false;
  if (!c) return true;
  bool indicators = false;
  return ReadText(*c, "mode", out.mode) && ReadTexts(*c, "roles", out.roles) && ReadTexts(*c, "tools", out.tools) &&
         (!with_indicators || ReadBool(*c, "indicators", indicators)) && ReadBool(*c, "frozen", out.frozen) &&
         ReadInt(*c, "frozenUntil", out.frozen_until);
}

// The body as an object; nothing when it does not parse as one.
std::optional<json::Value> Object(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// ---- the exact JSON text of a top-level member ----
// A raw member keeps the text it was sent with, so its size is counted on
// that text. `body` is known to be a valid JSON object here.

global::Error CollabError(const char* what, const Collab& c) {
  if (c.mode != "author" && c.mode != "open") {
    return global::Errorf("%s collab mode must be %q or %q", what, "author", "open");
  }
  if (c.frozen_until < 0) return global::Errorf("%s frozenUntil must not be negative", what);
  if (c.roles.size() > kMaxCollabRoles) return global::Errorf("%s collab roles exceed %d entries", what, kMaxCollabRoles);
  for (const std::string& r : c.roles) {
    if (r.empty() || CodePoints(r) > kMaxCollabRoleChars) {
      return global::Errorf("%s collab role ids must be non-empty and at most %d characters", what,
                            kMaxCollabRoleChars);
    }
  }
  if (c.tools.size() > kMaxCollabTools) return global::Errorf("%s collab tools exceed %d entries", what, kMaxCollabTools);
  for (const std::string& t : c.tools) {
    if (t.empty() || CodePoints(t) > kMaxCollabToolChars) {
      return global::Errorf("%s collab tool ids must be non-empty and at most %d characters", what,
                            kMaxCollabToolChars);
    }
  }
  return {};
}

bool HexColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char ch : s.substr(1)) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string ChartOpDrawingID(const json::Value& op) {
  if (!op.is_object()) return "";
  auto it = op.find("id");
  if (it == op.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return json::Dump(*it);
}

global::Error ValidateChartBody(std::string_view body) {
  static const char* const kUnreadable = "chart body must be a JSON object";
  auto o = Object(body);
  if (!o) return global::Error::New(kUnreadable);
  std::int64_t v = 0, rev = 0;
  std::string note;
  Collab collab;
  const json::Value* source = nullptr;
  const json::Value* thumb = nullptr;
  bool ok = ReadInt(*o, "v", v) && ReadInt(*o, "rev", rev) && ReadText(*o, "note", note) &&
            ReadCollab(*o, true, collab) && ReadObject(*o, "source", source) && ReadObject(*o, "thumb", thumb);
  if (ok && source) {
    std::string service, timeframe;
    ok = ReadText(*source, "service", service) && ReadText(*source, "timeframe", timeframe);
  }
  if (ok && thumb) ok = ReadMediaRef(*thumb);
  if (!ok) return global::Error::New(kUnreadable);

  if (v != 1) return global::Error::New("chart body version must be 1");
  if (auto err = CollabError("chart", collab)) return err;
  if (rev < 0) return global::Error::New("chart rev must not be negative");

  // Sizes are counted on the members' text as sent.
  const std::string_view drawings = json::RawMember(body, "drawings").value_or(std::string_view());
  const std::string_view view = json::RawMember(body, "view").value_or(std::string_view());
  if (const json::Value* d = BodyMember(*o, "drawings")) {
    if (!d->is_array()) return global::Error::New("chart drawings must be a JSON array");
    if (d->size() > kMaxChartDrawings) {
      return global::Errorf("chart carries %d drawings, the limit is %d", d->size(), kMaxChartDrawings);
    }
  }
  if (drawings.size() + view.size() + note.size() > kChartContentBudget) {
    return global::Error::New("chart drawings + view + note exceed the combined size budget");
  }
  if (CodePoints(note) > kMaxChartNoteChars) {
    return global::Errorf("chart note exceeds %d characters", kMaxChartNoteChars);
  }

  // Absent candles do not decode as a reference; null reads as an empty one.
  static const char* const kNoCandles = "chart candles must carry a blobId media ref";
  auto c = o->find("candles");
  if (c == o->end() || !(c->is_object() || c->is_null())) return global::Error::New(kNoCandles);
  std::string blob;
  std::int64_t bars = 0;
  if (c->is_object() && (!ReadText(*c, "blobId", blob) || !ReadInt(*c, "bars", bars))) {
    return global::Error::New(kNoCandles);
  }
  if (blob.empty()) return global::Error::New(kNoCandles);
  if (bars < 1 || bars > kMaxChartBars) return global::Errorf("chart candle count must be between 1 and %d", kMaxChartBars);
  return {};
}

global::Error ValidateChartOpBody(std::string_view body) {
  static const char* const kUnreadable = "chart-op body must be a JSON object";
  auto o = Object(body);
  if (!o) return global::Error::New(kUnreadable);
  std::int64_t v = 0, target = 0, rev = 0;
  std::string type;
  const json::Value* op = nullptr;
  if (!ReadInt(*o, "v", v) || !ReadInt(*o, "targetSeq", target) || !ReadInt(*o, "rev", rev) ||
      !ReadObject(*o, "op", op) || (op && !ReadText(*op, "type", type))) {
    return global::Error::New(kUnreadable);
  }
  if (v != 1) return global::Error::New("chart-op body version must be 1");
  if (target < 1) return global::Error::New("chart-op targetSeq must reference a message");
  if (rev < 0) return global::Error::New("chart-op rev must not be negative");

  const std::string id = op ? ChartOpDrawingID(*op) : "";
  if (type == "add" || type == "update") {
    if (id.empty()) return global::Errorf("chart-op %s must carry a drawing id", type);
    // Any JSON value counts as the drawing, null included.
    if (!op->contains("drawing")) return global::Errorf("chart-op %s must carry the full post-op drawing", type);
    return {};
  }
  if (type == "remove") {
    if (id.empty()) return global::Errorf("chart-op %s must carry the drawing id", type);
    return {};
  }
  return global::Errorf("chart-op type must be %q, %q or %q", "add", "update", "remove");
}

global::Error ValidateWhiteboardCollab(std::string_view mode, const std::vector<std::string>& roles,
                                       const std::vector<std::string>& tools, bool frozen,
                                       std::int64_t frozen_until) {
  return CollabError("whiteboard", Collab{std::string(mode), roles, tools, frozen, frozen_until});
}

global::Error ValidateWhiteboardBody(std::string_view body) {
  static const char* const kUnreadable = "whiteboard body must be a JSON object";
  auto o = Object(body);
  if (!o) return global::Error::New(kUnreadable);
  std::int64_t v = 0, rev = 0, elements = 0, bytes = 0;
  std::string name, snapshot_blob;
  Collab collab;
  const json::Value* snapshot = nullptr;
  const json::Value* ref = nullptr;
  const json::Value* thumb = nullptr;
  std::size_t assets = 0;
  bool ok = ReadInt(*o, "v", v) && ReadText(*o, "name", name) && ReadCollab(*o, false, collab) &&
            ReadInt(*o, "rev", rev) && ReadObject(*o, "snapshot", snapshot) && ReadObject(*o, "thumb", thumb) &&
            ReadMediaRefs(*o, "assets", assets);
  if (ok && snapshot) {
    ok = ReadObject(*snapshot, "ref", ref) && ReadInt(*snapshot, "elementCount", elements) &&
         ReadInt(*snapshot, "bytes", bytes) && (!ref || ReadMediaRef(*ref, &snapshot_blob));
  }
  if (ok && thumb) ok = ReadMediaRef(*thumb);
  struct Tag {
    std::string label, color;
  };
  std::vector<Tag> tags;
  if (const json::Value* t = ok ? BodyMember(*o, "tags") : nullptr) {
    ok = t->is_array();
    for (std::size_t i = 0; ok && i < t->size(); ++i) {
      const json::Value& e = (*t)[i];
      Tag tag;
      if (!e.is_null()) {
        ok = e.is_object() && ReadUint(e, "id") && ReadText(e, "label", tag.label) && ReadText(e, "color", tag.color);
      }
      tags.push_back(std::move(tag));
    }
  }
  if (!ok) return global::Error::New(kUnreadable);

  if (v != 1) return global::Error::New("whiteboard body version must be 1");
  if (auto err = ValidateWhiteboardCollab(collab.mode, collab.roles, collab.tools, collab.frozen, collab.frozen_until)) {
    return err;
  }
  if (name.empty()) return global::Error::New("whiteboard name must not be empty");
  if (CodePoints(name) > kMaxWhiteboardNameChars) {
    return global::Errorf("whiteboard name exceeds %d characters", kMaxWhiteboardNameChars);
  }
  if (rev < 0) return global::Error::New("whiteboard rev must not be negative");
  if (!ref || snapshot_blob.empty()) return global::Error::New("whiteboard snapshot must carry a blobId media ref");
  if (elements < 0) return global::Error::New("whiteboard elementCount must not be negative");
  if (bytes < 0) return global::Error::New("whiteboard snapshot bytes must not be negative");
  if (assets > kMaxWhiteboardAssets) {
    return global::Errorf("whiteboard carries %d assets, the limit is %d", assets, kMaxWhiteboardAssets);
  }
  if (tags.size() > kMaxWhiteboardTags) {
    return global::Errorf("whiteboard carries %d tags, the limit is %d", tags.size(), kMaxWhiteboardTags);
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].label.empty() || CodePoints(tags[i].label) > kMaxWhiteboardTagLabelChars) {
      return global::Errorf("whiteboard tag %d label must be non-empty and at most 40 characters", i);
    }
    if (!HexColor(tags[i].color)) return global::Errorf("whiteboard tag %d color must be a hex color like #1e1e1e", i);
  }
  return {};
}

global::Error ValidateWhiteboardRecord(std::string_view record) {
  auto o = Object(record);
  std::string id, type;
  if (!o || !ReadText(*o, "id", id) || !ReadText(*o, "type", type)) {
    return global::Error::New("record must be a JSON object");
  }
  if (id.empty() || CodePoints(id) > kMaxRecordIDChars) {
    return global::Error::New("record id must be a non-empty string of at most 128 characters");
  }
  if (BodyMember(*o, "type") && (type.empty() || CodePoints(type) > kMaxRecordTypeChars)) {
    return global::Error::New("record type must be a non-empty string of at most 64 characters");
  }
  return {};
}

global::Error ValidateWhiteboardOpBody(std::string_view body) {
  static const char* const kUnreadable = "whiteboard-op body must be a JSON object";
  auto o = Object(body);
  if (!o) return global::Error::New(kUnreadable);
  std::int64_t v = 0, target = 0, rev = 0;
  std::size_t assets = 0;
  const json::Value* records = BodyMember(*o, "records");
  if (!ReadInt(*o, "v", v) || !ReadInt(*o, "targetSeq", target) || !ReadInt(*o, "rev", rev) ||
      (records && !records->is_array()) || !ReadMediaRefs(*o, "assets", assets)) {
    return global::Error::New(kUnreadable);
  }
  if (v != 1) return global::Error::New("whiteboard-op body version must be 1");
  if (target < 1) return global::Error::New("whiteboard-op targetSeq must reference a message");
  if (rev < 0) return global::Error::New("whiteboard-op rev must not be negative");
  const std::size_t n = records ? records->size() : 0;
  if (n < 1 || n > kMaxWhiteboardOpRecords) {
    return global::Errorf("whiteboard-op must carry between 1 and %d records", kMaxWhiteboardOpRecords);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto err = ValidateWhiteboardRecord(json::Dump((*records)[i]))) {
      return global::Errorf("whiteboard-op record %d: %w", i, err);
    }
  }
  if (assets > kMaxWhiteboardOpAssets) {
    return global::Errorf("whiteboard-op carries %d assets, the limit is %d", assets, kMaxWhiteboardOpAssets);
  }
  return {};
}

}  // namespace chat
