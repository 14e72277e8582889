// Market biases with their attachment files: save (the title composed from
// the user's market and timeframe), list by day range with the quick and
// tag filters, delete one, delete by filter.

#include <map>
#include <set>

#include "applog/applog.hpp"
#include "apps/planner/internal/attachments.hpp"
#include "apps/planner/internal/entries.hpp"
#include "apps/planner/internal/log.hpp"
#include "apps/planner/planner.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace planner {

using internal::Log;

namespace {

using internal::IDBody;
using internal::ListBody;
using internal::MatchingBody;

db::DB Store(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

void Fail(web::Ctx& c, std::string_view sentence, const global::Error& cause = {},
          int code = global::kCodeInternal) {
  global::ReplyFail(c, Log(), code, sentence, cause);
}

std::vector<std::uint64_t> IDs(const std::vector<types::Bias>& biases) {
  std::vector<std::uint64_t> out;
  for (const auto& b : biases) out.push_back(b.ID);
  return out;
}

// Fills market, timeframe and tags of the user's biases.
global::Error LoadDetails(const db::DB& h, std::uint64_t uid, std::vector<types::Bias>& biases) {
  if (biases.empty()) return {};
  auto markets = h.Find<markets::Market>("user_id = ?", {uid});
  if (!markets.ok()) return markets.error();
  auto frames = h.Find<plugin_common::trading::Timeframe>("user_id = ?", {uid});
  if (!frames.ok()) return frames.error();
  std::map<std::uint64_t, const markets::Market*> m;
  for (const auto& x : *markets) m[x.ID] = &x;
  std::map<std::uint64_t, const plugin_common::trading::Timeframe*> f;
  for (const auto& x : *frames) f[x.ID] = &x;
  auto tags = internal::TagsOf(h, internal::kBiasLinks, IDs(biases));
  if (!tags.ok()) return tags.error();
  for (std::size_t i = 0; i < biases.size(); ++i) {
    if (auto it = m.find(biases[i].MarketID); it != m.end()) biases[i].Market = *it->second;
    if (auto it = f.find(biases[i].TimeframeID); it != f.end()) biases[i].Timeframe = *it->second;
    biases[i].Tags = std::move((*tags)[i]);
  }
  return {};
}

}  // namespace

void PlannerApp::SaveBias(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  const std::string dir = GetUserAttachmentDir(uid);
  if (auto err = files::MkdirAll(dir, 0755)) return Fail(c, "Failed to create attachment directory", err);
  auto form = internal::ReadSaveForm(c, UploadLimitBytes());
  const std::string* field = form ? form->Value("bias") : nullptr;
  types::Bias b;
  if (auto err = types::DecodeBias(field != nullptr ? std::string_view(*field) : std::string_view(), b)) {
    return Fail(c, "Failed to parse fields for bias entry", err);
  }
  if (b.Tags.size() > internal::kMaxTagsPerRequest) return Fail(c, "Failed to parse fields for bias entry");
  db::DB h = Store(c);
  if (!GetUserCalendar(h, uid, b.CalendarID, &c).ok()) return;
  // The market and the timeframe must be the user's own records; the title
  // is made of those, not of the objects in the body.
  auto market = db::Owned<markets::Market>(h, uid, {.missing = "Market not found"}).Load(b.MarketID);
  if (!market.ok()) return Fail(c, "Failed to save bias", market.error());
  auto frame =
      db::Owned<plugin_common::trading::Timeframe>(h, uid, {.missing = "Timeframe not found"}).Load(b.TimeframeID);
  if (!frame.ok()) return Fail(c, "Failed to save bias", frame.error());

  std::vector<types::Attachment> kept;
  std::vector<types::Attachment> dropped;
  if (b.ID != 0) {
    auto stored = db::Owned<types::Bias>(h, uid, {.missing = "Bias not found"}).Load(b.ID);
    if (!stored.ok()) return Fail(c, "Failed to fetch existing bias", stored.error());
    internal::ReconcileAttachments(b.Attachments, stored->Attachments, kept, dropped);
  }
  auto uploaded = internal::StoreUploads(dir, form->files, global::Time::Now().UTC());
  if (!uploaded.ok()) {
    applog::Send("Error", std::string("Failed to store bias attachment(s)"));
    return Fail(c, "Failed to store bias attachment(s)", uploaded.error());
  }
  kept.insert(kept.end(), uploaded->begin(), uploaded->end());
  b.Attachments = std::move(kept);
  b.UserID = uid;
  b.Market = *market;
  b.Timeframe = *frame;
  b.Title = global::Sprintf("%s - %s - %s", market->Instrument.Label, frame->String(), b.Direction);

  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (b.ID == 0) {
      if (auto e = tx.Insert(b)) return e;
    } else if (auto n = tx.Update(b); !n.ok()) {
      return n.error();
    }
    // Tags of another calendar stay behind.
    return internal::ReplaceTagLinks(tx, internal::kBiasLinks, b.ID, uid, b.Tags, b.CalendarID);
  });
  if (err) {
    internal::RemoveFiles(dir, *uploaded, "Failed to delete attachment of a failed save");
    return Fail(c, "Failed to save bias", err);
  }
  internal::RemoveFiles(dir, dropped, "Failed to delete old attachment");
  std::vector<types::Bias> one{b};
  if (auto e = LoadDetails(h, uid, one); !e) b.Tags = one.front().Tags;
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(kBiasUpdatedEvent), .RawData = json::Raw{rec::ToJSON(b)}}
      .Send();
  global::ReplyOK(c);
}

void PlannerApp::ListBias(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  ListBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  internal::Where w;
  w.And("user_id = ?", {uid});
  // The column holds day texts: the range is compared by the UTC days of
  // its two instants.
  w.And("date >= ? AND date <= ?", {types::DateOnly(body.From).String(), types::DateOnly(body.To).String()});
  if (!body.QuickFilter.empty()) {
    auto q = internal::QuickFilter(h, body.QuickFilter);
    if (!q.ok()) return Fail(c, "Failed to apply quick filter", q.error());
    w.And(q->sql, q->args);
  }
  internal::AddTagFilter(w, internal::kBiasLinks, body.TagFilter);
  auto biases = h.Find<types::Bias>(w.sql, w.args, {.order = "date ASC, id ASC"});
  if (!biases.ok()) return Fail(c, "Failed to fetch bias entries", biases.error());
  if (auto err = LoadDetails(h, uid, *biases)) return Fail(c, "Failed to fetch bias entries", err);
  global::ReplyOK(c, *biases);
}

static global::Error DeleteBiases(const db::DB& h, const std::string& dir, const std::vector<types::Bias>& biases,
                                  std::string& sentence) {
  if (auto err = internal::DeleteRowsAndLinks(h, "planner_bias", internal::kBiasLinks, IDs(biases), "bias", sentence)) {
    return err;
  }
  for (const auto& b : biases) {
    internal::RemoveFiles(dir, b.Attachments, global::Sprintf("Failed to delete attachment for bias entry %d", b.ID));
  }
  return {};
}

void PlannerApp::DeleteBias(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  auto b = h.Find<types::Bias>("id = ? AND user_id = ?", {body.ID, uid});
  if (!b.ok() || b->empty()) {
    return Fail(c, "Failed to fetch bias record to delete", b.ok() ? global::Error{} : b.error());
  }
  std::string sentence;
  if (auto err = DeleteBiases(h, GetUserAttachmentDir(uid), *b, sentence)) {
    return Fail(c, sentence == "Failed to delete bias entries" ? "Failed to delete bias entry" : sentence, err);
  }
  global::ReplyOK(c);
}

void PlannerApp::DeleteMatchingBiases(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  MatchingBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.QuickFilter.empty()) return global::ReplyOK(c, std::string("No filter provided. No biases deleted."));
  db::DB h = Store(c);
  auto w = internal::MatchingWhere(h, uid, body.QuickFilter, body.Calendars);
  if (!w.ok()) return Fail(c, "Failed to apply quick filter", w.error());
  auto biases = h.Find<types::Bias>(w->sql, w->args);
  if (!biases.ok()) return Fail(c, "Failed to fetch biases to delete", biases.error());
  std::string sentence;
  if (auto err = DeleteBiases(h, GetUserAttachmentDir(uid), *biases, sentence)) return Fail(c, sentence, err);
  global::ReplyOK(c);
}

}  // namespace planner
