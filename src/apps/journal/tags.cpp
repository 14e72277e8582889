// Tags: the user's labels for positions, setups and review mistakes.

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using internal::IDBody;
using types::Tag;

constexpr std::string_view kTagsUpdated = "journal-tags-updated";
constexpr std::string_view kMistake = "mistake";

struct TagListBody {
  std::string Category;
  static void Describe(rec::Record<TagListBody>& r) { r.Field("Category", &TagListBody::Category).Json("category"); }
};

struct TagBody {
  std::string Name;
  std::string Color;
  std::string Category;
  static void Describe(rec::Record<TagBody>& r) {
    r.Field("Name", &TagBody::Name).Json("name").Rules("required");
    r.Field("Color", &TagBody::Color).Json("color");
    r.Field("Category", &TagBody::Category).Json("category");
  }
};

struct TagUpdateBody {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Color;
  std::string Category;
  bool Archived = false;
  static void Describe(rec::Record<TagUpdateBody>& r) {
    r.Field("ID", &TagUpdateBody::ID).Json("id").Rules("required");
    r.Field("Name", &TagUpdateBody::Name).Json("name").Rules("required");
    r.Field("Color", &TagUpdateBody::Color).Json("color");
    r.Field("Category", &TagUpdateBody::Category).Json("category");
    r.Field("Archived", &TagUpdateBody::Archived).Json("archived");
  }
};

db::Owned<Tag> Tags(web::Ctx& c, const db::DB& h, std::uint64_t uid) {
  return internal::Own<Tag>(c, h, uid, "Tag not found", kTagsUpdated);
}

}  // namespace

const std::vector<SeedTag>& MistakeTags() {
  static const std::vector<SeedTag> kTags = {
      {"FOMO", "#e63946"},          {"Oversize", "#f4a261"},       {"No SL", "#d62828"},
      {"Moved SL", "#f9c74f"},      {"Revenge trade", "#9d0208"},  {"Chased", "#ef476f"},
      {"Counter-trend", "#b5179e"}, {"Ignored plan", "#7209b7"},   {"Premature exit", "#4cc9f0"},
      {"Held too long", "#06d6a0"}, {"Overtraded", "#118ab2"},
  };
  return kTags;
}

void SeedMistakeTags(const db::DB& h, std::uint64_t user_id) {
  auto n = h.Count<Tag>("user_id = ? AND category = ?", {user_id, std::string(kMistake)});
  if (!n.ok()) {
    Log().Errorf("failed to count mistake tags for user %d: %v", user_id, n.error());
    return;
  }
  if (*n > 0) return;
  const global::Time now = global::Time::Now();
  std::vector<Tag> rows;
  for (const SeedTag& s : MistakeTags()) {
    rows.push_back({.UserID = user_id, .Name = s.name, .Color = s.color, .Category = std::string(kMistake),
                    .Created = now, .Updated = now});
  }
  if (auto err = h.InsertMany(rows)) Log().Errorf("failed to seed mistake tags for user %d: %v", user_id, err);
}

void JournalApp::ListTags(web::Ctx& c) {
  TagListBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  const bool all = body.Category.empty();
  internal::ReplyRows<Tag>(c, h, all ? "user_id = ?" : "user_id = ? AND category = ?",
                           all ? db::Args{uid} : db::Args{uid, body.Category}, "archived ASC, name ASC",
                           "Failed to list tags");
}

void JournalApp::CreateTag(web::Ctx& c) {
  TagBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const global::Time now = global::Time::Now();
  Tag t{.UserID = uid, .Name = body.Name, .Color = body.Color, .Category = body.Category, .Created = now,
        .Updated = now};
  internal::ReplyCreated(c, Tags(c, store_.WithContext(c.Context()), uid), t, "Failed to create tag");
}

void JournalApp::UpdateTag(web::Ctx& c) {
  TagUpdateBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = Tags(c, store_.WithContext(c.Context()), session::GetUserID(c))
               .Patch(body.ID, {"Name", "Color", "Category", "Archived", "Updated"}, [&](Tag& t) {
                 t.Name = body.Name;
                 t.Color = body.Color;
                 t.Category = body.Category;
                 t.Archived = body.Archived;
                 t.Updated = global::Time::Now();
               });
  if (!t.ok()) return internal::ReplyOwnedError(c, t.error(), "Failed to update tag");
  global::ReplyOK(c, *t);
}

void JournalApp::DeleteTag(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = Tags(c, store_.WithContext(c.Context()), session::GetUserID(c))
               .Delete(body.ID, [](const db::DB& tx, const Tag& t) -> global::Error {
                 // Links go with the tag; setup links stay (their lists skip missing tags).
                 if (auto r = tx.Exec("DELETE FROM journal_position_tag WHERE tag_id = ?", {t.ID}); !r.ok()) {
                   return r.error();
                 }
                 if (auto r = tx.Exec("DELETE FROM journal_review_tag WHERE tag_id = ?", {t.ID}); !r.ok()) {
                   return r.error();
                 }
                 return {};
               });
  if (!t.ok()) return internal::ReplyOwnedError(c, t.error(), "Failed to delete tag");
  global::ReplyOK(c);
}

}  // namespace journal
