// Events with their attachment files: save, list by range with the quick
// and tag filters, delete one, delete by filter, delete a job's imported
// events, and serving the files.

#include <set>

#include "applog/applog.hpp"
#include "apps/planner/internal/attachments.hpp"
#include "apps/planner/internal/entries.hpp"
#include "apps/planner/internal/log.hpp"
#include "apps/planner/planner.hpp"
#include "apps/planner/settings.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace planner {

using internal::Log;

const global::Error kErrQuickFilter = global::Error::New("quick filter refused");

namespace {

using internal::IDBody;
using internal::ListBody;
using internal::MatchingBody;

struct JobIDBody {
  std::uint64_t JobID = 0;
  static void Describe(rec::Record<JobIDBody>& r) {
    r.Name("planner.JobIDBody");
    r.Field("JobID", &JobIDBody::JobID).Json("jobId").Rules("required");
  }
};

db::DB Store(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

void Fail(web::Ctx& c, std::string_view sentence, const global::Error& cause = {}) {
  global::ReplyFail(c, Log(), global::kCodeInternal, sentence, cause);
}

std::vector<std::uint64_t> IDs(const std::vector<types::Event>& events) {
  std::vector<std::uint64_t> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(e.ID);
  return out;
}

std::vector<types::Attachment> FilesOf(const std::vector<types::Event>& events) {
  std::vector<types::Attachment> out;
  for (const auto& e : events) out.insert(out.end(), e.Attachments.begin(), e.Attachments.end());
  return out;
}

}  // namespace

global::Error DeleteEventRows(const db::DB& h, const std::string& dir, const std::vector<types::Event>& events,
                              std::string& sentence) {
  const std::vector<std::uint64_t> ids = IDs(events);
  if (auto err = internal::DeleteRowsAndLinks(h, "planner_event", internal::kEventLinks, ids, "event", sentence)) {
    return err;
  }
  internal::RemoveFiles(dir, FilesOf(events), "Failed to delete attachment of a deleted event");
  return {};
}

global::Error LoadEventTags(const db::DB& h, std::vector<types::Event>& events) {
  auto tags = internal::TagsOf(h, internal::kEventLinks, IDs(events));
  if (!tags.ok()) return tags.error();
  for (std::size_t i = 0; i < events.size(); ++i) events[i].Tags = std::move((*tags)[i]);
  return {};
}

std::int64_t PlannerApp::UploadLimitBytes() const {
  conf::Config* cfg = cfg_.load();
  const std::int64_t mb = cfg != nullptr ? cfg->Get(0, kAttachmentMaxMB) : kAttachmentMaxMB.fallback;
  return mb <= 0 ? 0 : mb * 1048576;
}

void PlannerApp::SaveEvent(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto form = internal::ReadSaveForm(c, UploadLimitBytes());
  const std::string* field = form ? form->Value("event") : nullptr;
  types::Event ev;
  if (auto err = rec::FromJSON(field != nullptr ? std::string_view(*field) : std::string_view(), ev)) {
    return Fail(c, "Failed to parse fields for event entry", err);
  }
  db::DB h = Store(c);
  if (!GetUserCalendar(h, uid, ev.CalendarID, &c).ok()) return;
  if (ev.Tags.size() > internal::kMaxTagsPerRequest) return Fail(c, "Failed to parse fields for event entry");

  const std::string dir = GetUserAttachmentDir(uid);
  std::vector<types::Attachment> kept;
  std::vector<types::Attachment> dropped;
  if (ev.ID != 0) {
    auto stored = db::Owned<types::Event>(h, uid, {.missing = "Event not found"}).Load(ev.ID);
    if (!stored.ok()) return Fail(c, "Failed to fetch existing event", stored.error());
    internal::ReconcileAttachments(ev.Attachments, stored->Attachments, kept, dropped);
  }
  if (auto err = files::MkdirAll(dir, 0755)) return Fail(c, "Failed to create attachment directory", err);
  auto uploaded = internal::StoreUploads(dir, form->files, global::Time::Now().UTC());
  if (!uploaded.ok()) {
    applog::Send("Error", std::string("Failed to store event attachment(s)"));
    return Fail(c, "Failed to store event attachment(s)", uploaded.error());
  }
  kept.insert(kept.end(), uploaded->begin(), uploaded->end());
  ev.Attachments = std::move(kept);
  ev.UserID = uid;

  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (ev.ID == 0) {
      if (auto e = tx.Insert(ev)) return e;
    } else if (auto n = tx.Update(ev); !n.ok()) {
      return n.error();
    }
    return internal::ReplaceTagLinks(tx, internal::kEventLinks, ev.ID, uid, ev.Tags, std::nullopt);
  });
  if (err) {
    // The new files have no record; the old ones keep theirs.
    internal::RemoveFiles(dir, *uploaded, "Failed to delete attachment of a failed save");
    return Fail(c, "Failed to save event", err);
  }
  // Only once the record no longer names them.
  internal::RemoveFiles(dir, dropped, "Failed to delete old attachment");

  auto saved = h.Find<types::Event>("id = ? AND user_id = ?", {ev.ID, uid});
  if (!saved.ok() || saved->size() != 1 || LoadEventTags(h, *saved)) {
    return Fail(c, "Failed to fetch saved event", saved.ok() ? global::Error{} : saved.error());
  }
  (void)ws::UserMsg{.UserIDs = {uid},
                    .Event = std::string(kEventUpdatedEvent),
                    .RawData = json::Raw{rec::ToJSON(saved->front())}}
      .Send();
  global::ReplyOK(c);
}

global::Result<std::vector<types::Event>> ListEventsDB(const db::DB& h, std::uint64_t user_id,
                                                       const EventQuery& q) {
  internal::Where w;
  w.And("user_id = ?", {user_id});
  w.And("(start_date >= ? AND start_date <= ?) OR (end_date >= ? AND end_date <= ?)", {q.From, q.To, q.From, q.To});
  if (!q.QuickFilter.empty()) {
    auto filter = internal::QuickFilter(h, q.QuickFilter);
    if (!filter.ok()) return global::Error::WithCause(filter.error().Text(), kErrQuickFilter);
    w.And(filter->sql, filter->args);
  }
  internal::AddTagFilter(w, internal::kEventLinks, q.Tags);
  auto events = h.Find<types::Event>(w.sql, w.args, {.order = "start_date ASC, id ASC"});
  if (!events.ok()) return events.error();
  if (auto err = LoadEventTags(h, *events)) return err;
  return events;
}

void PlannerApp::ListEvents(web::Ctx& c) {
  ListBody body;
  if (!global::ReadJSON(c, body)) return;
  const EventQuery q{.From = body.From, .To = body.To, .QuickFilter = body.QuickFilter, .Tags = body.TagFilter};
  auto events = ListEventsDB(Store(c), session::GetUserID(c), q);
  if (!events.ok()) {
    const bool refused = events.error().Is(kErrQuickFilter);
    return Fail(c, refused ? "Failed to apply quick filter" : "Failed to fetch event entries", events.error());
  }
  global::ReplyOK(c, *events);
}

void PlannerApp::DeleteEvent(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  auto ev = h.Find<types::Event>("id = ? AND user_id = ?", {body.ID, uid});
  if (!ev.ok() || ev->empty()) {
    return Fail(c, "Failed to fetch event record to delete", ev.ok() ? global::Error{} : ev.error());
  }
  std::string sentence;
  if (auto err = DeleteEventRows(h, GetUserAttachmentDir(uid), *ev, sentence)) {
    return Fail(c, sentence == "Failed to delete event entries" ? "Failed to delete event entry" : sentence, err);
  }
  global::ReplyOK(c);
}

void PlannerApp::DeleteMatchingEvents(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  MatchingBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.QuickFilter.empty()) return global::ReplyOK(c, std::string("No filter provided. No events deleted."));
  db::DB h = Store(c);
  auto w = internal::MatchingWhere(h, uid, body.QuickFilter, body.Calendars);
  if (!w.ok()) return Fail(c, "Failed to apply quick filter", w.error());
  auto events = h.Find<types::Event>(w->sql, w->args);
  if (!events.ok()) return Fail(c, "Failed to fetch events to delete", events.error());
  std::string sentence;
  if (auto err = DeleteEventRows(h, GetUserAttachmentDir(uid), *events, sentence)) return Fail(c, sentence, err);
  global::ReplyOK(c);
}

void PlannerApp::DeleteImportedEvents(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  JobIDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  auto events = h.Find<types::Event>("import_id = ? AND user_id = ?", {body.JobID, uid});
  if (!events.ok()) return Fail(c, "Failed to delete imported events", events.error());
  std::string sentence;
  if (auto err = DeleteEventRows(h, GetUserAttachmentDir(uid), *events, sentence)) {
    return Fail(c, "Failed to delete imported events", err);
  }
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(kEventsImportedEvent)}.Send();
  global::ReplyOK(c);
}

void PlannerApp::GetAttachment(web::Ctx& c) {
  internal::ServeAttachment(c, GetUserAttachmentDir(session::GetUserID(c)), c.Param("fileName"));
}

}  // namespace planner
