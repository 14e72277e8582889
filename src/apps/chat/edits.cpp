#include "apps/chat/edits.hpp"

#include <algorithm>
#include <charconv>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/permissions.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

using internal::Log;

std::optional<json::Value> Object(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::int64_t> IntMember(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

constexpr std::string_view kAtPosition = "channel_id = ? AND COALESCE(host_seq, seq) = ?";

db::Args IDs(const std::vector<ChatMessage>& rows) {
  std::vector<db::Value> ids;
  for (const ChatMessage& r : rows) ids.emplace_back(r.ID);
  return {db::Value(std::move(ids))};
}

}  // namespace

std::string EditDisplayText(std::string_view body) {
  auto v = json::Parse(body);
  if (v.ok()) {
    if (v->is_object()) {
      auto t = v->find("text");
      if (t != v->end() && t->is_string() && !t->get<std::string>().empty()) return t->get<std::string>();
    } else if (v->is_string() && !v->get<std::string>().empty()) {
      return v->get<std::string>();
    }
  }
  return std::string(body);
}

std::optional<std::int64_t> ReplyRefOf(std::string_view body) {
  auto o = Object(body);
  if (!o) return std::nullopt;
  auto it = o->find("replyTo");
  if (it == o->end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return std::nullopt;
  const std::string s = it->get<std::string>();
  std::int64_t n = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, n);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return n;
}

global::Result<std::int64_t> ChannelReplyCount(const db::DB& h, const std::string& channel, std::int64_t pos) {
  // A reply names its target inside the JSON body (as a number or a text),
  // so the bodies that carry the field at all are read and judged here.
  auto rows = h.Query(
      "SELECT body FROM chat_messages WHERE channel_id = ? AND deleted_at IS NULL AND body <> '' AND body LIKE ?",
      {channel, "%\"replyTo\"%"});
  if (!rows.ok()) return rows.error();
  std::int64_t n = 0;
  for (const auto& r : rows->rows) {
    if (auto ref = ReplyRefOf(r[0].Text()); ref && *ref == pos) ++n;
  }
  return n;
}

std::vector<ChatMessage> LiveWhiteboardOpRowsFor(const db::DB& h, const std::string& channel, std::int64_t pos) {
  auto rows = h.Find<ChatMessage>("channel_id = ? AND kind = ? AND deleted_at IS NULL", {channel, "whiteboard-op"},
                                  {.order = "id ASC"});
  std::vector<ChatMessage> out;
  if (!rows.ok()) {
    Log().Errorf("whiteboard op rows of %s: %v", channel, rows.error());
    return out;
  }
  for (ChatMessage& r : *rows) {
    auto o = Object(r.Body);
    if (o && IntMember(*o, "targetSeq") == pos) out.push_back(std::move(r));
  }
  return out;
}

std::string ChartCandleBlobID(const json::Value& chart) {
  if (!chart.is_object()) return "";
  auto c = chart.find("candles");
  if (c == chart.end() || !c->is_object()) return "";
  auto b = c->find("blobId");
  return b != c->end() && b->is_string() ? b->get<std::string>() : "";
}

std::optional<std::int64_t> TargetSeqOf(std::string_view body) {
  auto o = Object(body);
  if (!o) return std::nullopt;
  return IntMember(*o, "targetSeq");
}

bool MayTouchMessage(const db::DB& h, const std::string& server, const std::string& channel,
                     const std::string& sender, std::string_view body) {
  auto target = TargetSeqOf(body);
  if (!target) return false;
  auto m = h.First<ChatMessage>("server_id = ? AND channel_id = ? AND COALESCE(host_seq, seq) = ?",
                                {server, channel, *target});
  if (!m.ok()) return false;
  if (m->SenderPubkey == sender) return true;
  return PubkeyHasPerm(h, sender, server, channel, perm::kManageMessages);
}

bool ApplyEdit(const db::DB& h, const std::string& channel, const SignedPayload& p, FreedMedia* freed) {
  auto o = Object(p.Body.text);
  if (!o) return false;
  auto target_seq = IntMember(*o, "targetSeq");
  if (!target_seq) return false;
  // A tombstone stays one: an edit that arrives after the delete of its
  // target would otherwise bring the text back.
  auto target = h.First<ChatMessage>(std::string(kAtPosition) + " AND deleted_at IS NULL", {channel, *target_seq});
  if (!target.ok()) return false;
  auto given = [&](const char* key) -> const json::Value* {
    auto it = o->find(key);
    return it != o->end() && !it->is_null() ? &*it : nullptr;
  };
  std::string kind = target->Kind;
  std::string body;
  if (const json::Value* chart = given("chart")) {
    if (target->Kind != "chart" || !chart->is_object()) return false;
    body = json::Dump(*chart);
  } else if (const json::Value* wb = given("whiteboard")) {
    if (target->Kind != "whiteboard" || !wb->is_object()) return false;
    body = json::Dump(*wb);
  } else if (const json::Value* article = given("article")) {
    if (!article->is_object()) return false;
    body = json::Dump(*article);
    kind = "kb-article";
  } else if (const json::Value* text = given("text"); text && text->is_string()) {
    body = text->get<std::string>();
    // The stored body is served as JSON: a text that is none changes
    // nothing rather than spoil the row.
    if (auto check = json::Parse(body); !check.ok() || check->is_null()) return false;
  } else {
    return false;
  }
  const global::Time now = global::Time::Now().UTC();
  auto n = h.Exec(
      "UPDATE chat_messages SET body = ?, kind = ?, edited_at = ?, updated_at = ? WHERE " + std::string(kAtPosition) +
          " AND deleted_at IS NULL",
      {body, kind, now, now, channel, *target_seq});
  if (!n.ok()) {
    Log().Errorf("failed to apply an edit to %s at %d: %v", channel, *target_seq, n.error());
    return false;
  }
  if (freed && *n > 0) {
    const std::vector<std::string> kept = ExtractMediaBlobIDs(kind, body);
    for (std::string& id : ExtractMediaBlobIDs(target->Kind, target->Body)) {
      if (std::find(kept.begin(), kept.end(), id) == kept.end()) freed->ids.push_back(std::move(id));
    }
    freed->message_id = target->ID;
  }
  return *n > 0;
}

bool ApplyDelete(const db::DB& h, const std::string& channel, const SignedPayload& p, FreedMedia* freed) {
  auto o = Object(p.Body.text);
  if (!o) return false;
  auto target_seq = IntMember(*o, "targetSeq");
  if (!target_seq) return false;
  auto hard_it = o->find("hard");
  const bool hard = hard_it != o->end() && hard_it->is_boolean() && hard_it->get<bool>();
  auto target = h.First<ChatMessage>(kAtPosition, {channel, *target_seq});
  if (!target.ok()) return false;
  std::vector<ChatMessage> ops;
  if (target->Kind == "whiteboard") ops = LiveWhiteboardOpRowsFor(h, channel, *target_seq);
  const global::Time now = global::Time::Now().UTC();
  global::Result<std::int64_t> n =
      hard ? h.Exec("DELETE FROM chat_messages WHERE " + std::string(kAtPosition), {channel, *target_seq})
           : h.Exec("UPDATE chat_messages SET deleted_at = ?, body = ?, updated_at = ? WHERE " +
                        std::string(kAtPosition),
                    {now, "", now, channel, *target_seq});
  if (!n.ok()) {
    Log().Errorf("failed to apply a deletion to %s at %d: %v", channel, *target_seq, n.error());
    return false;
  }
  if (freed && *n > 0) {
    freed->ids = ExtractMediaBlobIDs(target->Kind, target->Body);
    for (const ChatMessage& op : ops) {
      for (std::string& id : ExtractMediaBlobIDs(op.Kind, op.Body)) freed->ids.push_back(std::move(id));
    }
    freed->message_id = target->ID;
  }
  if (!ops.empty()) {
    auto m = hard ? h.Exec("DELETE FROM chat_messages WHERE id IN (?)", IDs(ops))
                  : h.Exec("UPDATE chat_messages SET deleted_at = ?, body = ?, updated_at = ? WHERE id IN (?)",
                           {now, "", now, IDs(ops)[0]});
    if (!m.ok()) Log().Errorf("applyDelete: failed to remove whiteboard op rows: %v", m.error());
  }
  return *n > 0;
}

void TombstoneSnapshots::Keep(const std::string& envelope_id, TombstoneSnapshot s) {
  if (envelope_id.empty()) return;
  std::lock_guard lock(mu_);
  if (!by_id_.contains(envelope_id)) {
    order_.push_back(envelope_id);
    if (order_.size() > kCapacity) {
      by_id_.erase(order_.front());
      order_.pop_front();
    }
  }
  by_id_[envelope_id] = std::move(s);
}

void TombstoneSnapshots::KeepTarget(const db::DB& h, const std::string& envelope_id, const std::string& channel,
                                    std::int64_t target_seq) {
  if (envelope_id.empty()) return;
  {
    // A second local receiver of the same envelope would save the state
    // the first one already changed; the first saved state is the one.
    std::lock_guard lock(mu_);
    if (by_id_.contains(envelope_id)) return;
  }
  auto row = h.First<ChatMessage>(kAtPosition, {channel, target_seq});
  if (!row.ok()) return;
  TombstoneSnapshot s{.ChannelID = channel, .TargetSeq = target_seq, .Kind = row->Kind, .Body = row->Body,
                      .EditedAt = row->EditedAt, .DeletedAt = row->DeletedAt, .Row = *row};
  if (row->Kind == "whiteboard") s.OpRows = LiveWhiteboardOpRowsFor(h, channel, target_seq);
  Keep(envelope_id, std::move(s));
}

bool TombstoneSnapshots::Restore(const db::DB& h, const std::string& envelope_id) {
  TombstoneSnapshot s;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(envelope_id);
    if (it == by_id_.end()) return false;
    s = std::move(it->second);
    by_id_.erase(it);
  }
  auto n = h.Exec("UPDATE chat_messages SET kind = ?, body = ?, edited_at = ?, deleted_at = ? WHERE " +
                      std::string(kAtPosition),
                  {s.Kind, s.Body, s.EditedAt, s.DeletedAt, s.ChannelID, s.TargetSeq});
  if (!n.ok()) {
    Log().Errorf("Relay client: failed to restore denied tombstone target: %v", n.error());
    return false;
  }
  bool restored = *n > 0;
  // A refused hard delete removed the row here already: it comes back whole.
  if (!restored && s.Row) {
    ChatMessage again = *s.Row;
    if (auto err = h.Insert(again)) {
      Log().Errorf("Relay client: failed to restore denied tombstone target: %v", err);
      return false;
    }
    restored = true;
  }
  for (const ChatMessage& op : s.OpRows) {
    auto m = h.Exec("UPDATE chat_messages SET deleted_at = ?, body = ? WHERE id = ?", {op.DeletedAt, op.Body, op.ID});
    if (m.ok() && *m > 0) continue;
    ChatMessage again = op;
    global::Error err = m.ok() ? h.Insert(again) : m.error();
    if (err) Log().Errorf("Relay client: failed to restore denied whiteboard op row %d: %v", op.ID, err);
  }
  return restored;
}

std::size_t TombstoneSnapshots::Size() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace chat
