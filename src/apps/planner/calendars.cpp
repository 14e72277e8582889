// Calendars and tags: the default calendar, the ownership lookup the other
// handlers use, and the list, save and delete routes of both.

#include <map>

#include "apps/planner/internal/entries.hpp"
#include "apps/planner/internal/log.hpp"
#include "apps/planner/planner.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace planner {

using internal::Log;

namespace {

using internal::IDBody;

struct CalendarBody {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Color;
  bool Visible = false;
  static void Describe(rec::Record<CalendarBody>& r) {
    r.Name("planner.CalendarBody");
    r.Field("ID", &CalendarBody::ID).Json("id");
    r.Field("Name", &CalendarBody::Name).Json("name").Rules("required");
    r.Field("Color", &CalendarBody::Color).Json("color").Rules("required");
    r.Field("Visible", &CalendarBody::Visible).Json("visible");
  }
};

db::DB Store(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

template <class T>
void Push(std::uint64_t uid, std::string_view event, const T* data) {
  ws::UserMsg m{.UserIDs = {uid}, .Event = std::string(event)};
  if (data != nullptr) m.RawData = json::Raw{rec::ToJSON(*data)};
  (void)m.Send();
}

void CalendarsChanged(std::uint64_t uid) {
  events::Default().Publish(events::AppUpdated{.AppID = std::string(kAppID), .UserID = uid});
  Push<int>(uid, kCalendarUpdatedEvent, nullptr);
}

}  // namespace

global::Error EnsureOneCalendar(const db::DB& h, std::uint64_t user_id) {
  auto any = h.Query("SELECT id FROM planner_calendar WHERE user_id = ? LIMIT 1", {user_id});
  if (!any.ok()) return any.error();
  if (any->size() > 0) return {};
  types::Calendar cal{.UserID = user_id,
                      .Visible = true,
                      .Color = std::string(kDefaultCalendarColor),
                      .Name = std::string(kDefaultCalendarName)};
  if (auto err = h.Insert(cal)) Log().Warnf("failed to create the default calendar of user %d: %v", user_id, err);
  return {};
}

global::Result<std::vector<types::Calendar>> CalendarsByUserID(const db::DB& h, std::uint64_t user_id) {
  auto cals = h.Find<types::Calendar>("user_id = ?", {user_id}, {.order = "name ASC, id ASC"});
  if (!cals.ok()) return cals.error();
  if (cals->empty()) return cals;
  auto tags = h.Find<types::Tag>("user_id = ?", {user_id}, {.order = "id ASC"});
  if (!tags.ok()) return tags.error();
  std::map<std::uint64_t, std::vector<types::Tag>> by_calendar;
  for (auto& t : *tags) by_calendar[t.CalendarID].push_back(std::move(t));
  for (auto& cal : *cals) {
    if (auto it = by_calendar.find(cal.ID); it != by_calendar.end()) cal.Tags = std::move(it->second);
  }
  return cals;
}

global::Result<types::Calendar> GetUserCalendar(const db::DB& h, std::uint64_t user_id, std::uint64_t calendar_id,
                                                web::Ctx* c) {
  auto cal = db::Owned<types::Calendar>(h, user_id, {.missing = "Calendar not found"}).Load(calendar_id);
  if (cal.ok()) return cal;
  global::ExtError e = global::NewExtError(global::kCodeInternal, cal.error(), "Calendar not found");
  e.LogTo(Log());
  if (c != nullptr) global::ReplyWith(e, *c);
  return global::Error::WithCause("Calendar not found", cal.error());
}

void PlannerApp::ListCalendars(web::Ctx& c) {
  auto cals = CalendarsByUserID(Store(c), session::GetUserID(c));
  if (!cals.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch calendars", cals.error());
  global::ReplyOK(c, *cals);
}

void PlannerApp::SaveCalendar(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  CalendarBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  if (body.ID != 0 && !GetUserCalendar(h, uid, body.ID, &c).ok()) return;
  types::Calendar cal{.ID = body.ID, .UserID = uid, .Visible = body.Visible, .Color = body.Color, .Name = body.Name};
  global::Error err;
  if (cal.ID == 0) {
    err = h.Insert(cal);
  } else if (auto n = h.Update(cal); !n.ok()) {
    err = n.error();
  }
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save calendar", err);
  CalendarsChanged(uid);
  global::ReplyOK(c);
}

void PlannerApp::DeleteCalendar(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  // The calendar's events and biases go with it, and so do their tag links.
  const db::Args args{body.ID, uid};
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    const char* const kSteps[] = {
        "DELETE FROM planner_event_planner_tag WHERE event_id IN "
        "(SELECT id FROM planner_event WHERE calendar_id = ? AND user_id = ?)",
        "DELETE FROM planner_event WHERE calendar_id = ? AND user_id = ?",
        "DELETE FROM planner_bias_planner_tag WHERE bias_id IN "
        "(SELECT id FROM planner_bias WHERE calendar_id = ? AND user_id = ?)",
        "DELETE FROM planner_bias WHERE calendar_id = ? AND user_id = ?",
        "DELETE FROM planner_calendar WHERE id = ? AND user_id = ?",
    };
    for (const char* sql : kSteps) {
      if (auto n = tx.Exec(sql, args); !n.ok()) return n.error();
    }
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete calendar", err);
  (void)EnsureOneCalendar(h, uid);
  CalendarsChanged(uid);
  global::ReplyOK(c);
}

void PlannerApp::ListTag(web::Ctx& c) {
  auto tags = Store(c).Find<types::Tag>("user_id = ?", {session::GetUserID(c)}, {.order = "id ASC"});
  if (!tags.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch tags", tags.error());
  global::ReplyOK(c, *tags);
}

void PlannerApp::SaveTag(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  types::Tag tag;
  if (!global::ReadJSON(c, tag)) return;
  db::DB h = Store(c);
  if (tag.ID != 0) {
    // A tag stays in its calendar.
    auto existing = h.First<types::Tag>("id = ? AND user_id = ? AND calendar_id = ?", {tag.ID, uid, tag.CalendarID});
    if (!existing.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch existing tag", existing.error());
    }
  }
  if (!GetUserCalendar(h, uid, tag.CalendarID, &c).ok()) return;
  tag.UserID = uid;
  global::Error err;
  if (tag.ID == 0) {
    err = h.Insert(tag);
  } else if (auto n = h.Update(tag); !n.ok()) {
    err = n.error();
  }
  if (err) {
    return global::ReplyFail(c, Log(), global::kCodeInternal,
                             "Failed to save tag. Check the logs for more information.", err);
  }
  Push(uid, kTagsUpdatedEvent, &tag);
  global::ReplyOK(c);
}

void PlannerApp::DeleteTag(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  std::string_view sentence;
  auto err = Store(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("DELETE FROM planner_tag WHERE id = ? AND user_id = ?", {body.ID, uid});
    if (!n.ok()) {
      sentence = "Failed to delete tag. Check the logs for more information.";
      return n.error();
    }
    sentence = "Failed to commit changes. Check the logs for more information.";
    // Only a tag of the user takes its links along; links of the tag leave
    // every table that names it.
    if (*n == 0) return {};
    for (const char* sql : {"DELETE FROM planner_event_planner_tag WHERE tag_id = ?",
                            "DELETE FROM planner_bias_planner_tag WHERE tag_id = ?",
                            "DELETE FROM planner_import_planner_tag WHERE tag_id = ?"}) {
      if (auto m = tx.Exec(sql, {body.ID}); !m.ok()) {
        sentence = "Failed to remove tag associations. Check the logs for more information.";
        return m.error();
      }
    }
    sentence = "Failed to commit changes. Check the logs for more information.";
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, sentence, err);
  const IDBody gone{.ID = body.ID};
  Push(uid, kTagsUpdatedEvent, &gone);
  global::ReplyOK(c);
}

}  // namespace planner
