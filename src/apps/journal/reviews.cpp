// Reviews of positions and trade ideas (one per target and user, saving
// again overwrites it, a position's review sets its reviewed flag) and the
// user's checklist items.

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using internal::IDBody;
using internal::NotFound;
using types::ChecklistItem;
using types::Review;
using types::ReviewTag;

constexpr std::string_view kReviewsUpdated = "journal-reviews-updated";
constexpr std::string_view kPositionsUpdated = "journal-positions-updated";
constexpr std::string_view kChecklistUpdated = "journal-checklist-updated";
constexpr std::string_view kPosition = "position";
constexpr std::string_view kTradeIdea = "trade_idea";
/// Items one user's checklist may hold.
constexpr std::size_t kMaxChecklistItems = 500;

struct ReviewGetBody {
  std::string Kind;
  std::uint64_t ID = 0;
  static void Describe(rec::Record<ReviewGetBody>& r) {
    r.Name("journal.reviewGetBody");
    r.Field("Kind", &ReviewGetBody::Kind).Json("kind");
    r.Field("ID", &ReviewGetBody::ID).Json("id");
  }
};

struct ReviewSaveBody {
  std::uint64_t ID = 0;
  std::string TargetKind;
  std::uint64_t TargetID = 0;
  std::uint64_t StrategyEvaluationID = 0;
  std::int64_t Rating = 0;
  std::string PromptResponses;
  std::string LessonText;
  bool PromoteToKb = false;
  std::vector<std::uint64_t> MistakeTagIDs;
  static void Describe(rec::Record<ReviewSaveBody>& r) {
    using B = ReviewSaveBody;
    r.Name("journal.reviewSaveBody");
    r.Field("ID", &B::ID).Json("id");
    r.Field("TargetKind", &B::TargetKind).Json("targetKind").Rules("required");
    r.Field("TargetID", &B::TargetID).Json("targetId").Rules("required");
    r.Field("StrategyEvaluationID", &B::StrategyEvaluationID).Json("strategyEvaluationId");
    r.Field("Rating", &B::Rating).Json("rating");
    r.Field("PromptResponses", &B::PromptResponses).Json("promptResponses");
    r.Field("LessonText", &B::LessonText).Json("lessonText");
    r.Field("PromoteToKb", &B::PromoteToKb).Json("promoteToKb");
    r.Field("MistakeTagIDs", &B::MistakeTagIDs).Json("mistakeTagIds").Rules("max=1000");
  }
};

struct ReviewTargetBody {
  std::string TargetKind;
  std::uint64_t TargetID = 0;
  static void Describe(rec::Record<ReviewTargetBody>& r) {
    r.Name("journal.reviewTargetBody");
    r.Field("TargetKind", &ReviewTargetBody::TargetKind).Json("targetKind").Rules("required");
    r.Field("TargetID", &ReviewTargetBody::TargetID).Json("targetId").Rules("required");
  }
};

struct ReviewWithTags {
  Review R;
  std::vector<std::uint64_t> MistakeTagIDs;
  static void Describe(rec::Record<ReviewWithTags>& r) {
    r.Name("journal.reviewWithTags");
    r.Field("R", &ReviewWithTags::R).Embedded();
    r.Field("MistakeTagIDs", &ReviewWithTags::MistakeTagIDs).Json("mistakeTagIds");
  }
};

struct ChecklistCreateBody {
  std::string Text;
  bool Required = false;
  std::int64_t Position = 0;
  static void Describe(rec::Record<ChecklistCreateBody>& r) {
    r.Name("journal.checklistCreateBody");
    r.Field("Text", &ChecklistCreateBody::Text).Json("text").Rules("required");
    r.Field("Required", &ChecklistCreateBody::Required).Json("required");
    r.Field("Position", &ChecklistCreateBody::Position).Json("position");
  }
};

struct ChecklistUpdateBody {
  std::uint64_t ID = 0;
  std::string Text;
  bool Required = false;
  bool Archived = false;
  std::int64_t Position = 0;
  static void Describe(rec::Record<ChecklistUpdateBody>& r) {
    using B = ChecklistUpdateBody;
    r.Name("journal.checklistUpdateBody");
    r.Field("ID", &B::ID).Json("id").Rules("required");
    r.Field("Text", &B::Text).Json("text").Rules("required");
    r.Field("Required", &B::Required).Json("required");
    r.Field("Archived", &B::Archived).Json("archived");
    r.Field("Position", &B::Position).Json("position");
  }
};

struct ChecklistEntry {
  std::string Label;
  std::string Type;
  std::map<std::string, std::string> Options;
  bool Required = false;
  bool Archived = false;
  static void Describe(rec::Record<ChecklistEntry>& r) {
    r.Name("journal.checklistEntry");
    r.Field("Label", &ChecklistEntry::Label).Json("label");
    r.Field("Type", &ChecklistEntry::Type).Json("type");
    r.Field("Options", &ChecklistEntry::Options).Json("options");
    r.Field("Required", &ChecklistEntry::Required).Json("required");
    r.Field("Archived", &ChecklistEntry::Archived).Json("archived");
  }
};

struct ChecklistSaveAllBody {
  std::vector<ChecklistEntry> Items;
  static void Describe(rec::Record<ChecklistSaveAllBody>& r) {
    r.Name("journal.checklistSaveAllBody");
    r.Field("Items", &ChecklistSaveAllBody::Items).Json("items").Rules("max=500");
  }
};

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The list as shown: an item without a label shows its older text.
std::vector<ChecklistItem> Shown(std::vector<ChecklistItem> items) {
  for (ChecklistItem& i : items) {
    if (i.Label.empty() && !i.Text.empty()) i.Label = i.Text;
  }
  return items;
}

void SetReviewed(const db::DB& h, std::uint64_t position_id, std::uint64_t uid, bool reviewed) {
  if (auto r = h.Exec("UPDATE journal_position SET reviewed = ? WHERE id = ? AND user_id = ?",
                      {reviewed, position_id, uid});
      !r.ok()) {
    Log().Warnf("failed to set the reviewed flag of position %d: %v", position_id, r.error());
  }
}

}  // namespace

void JournalApp::GetReviewForTarget(web::Ctx& c) {
  ReviewGetBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Kind.empty()) body.Kind = std::string(kPosition);
  if (body.ID == 0) {
    global::ReplyOK(c);
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto r = h.First<Review>("user_id = ? AND target_kind = ? AND target_id = ?", {uid, body.Kind, body.ID});
  if (!r.ok()) {
    global::ReplyOK(c);
    return;
  }
  ReviewWithTags out{.R = std::move(r).value()};
  if (auto links = h.Find<ReviewTag>("review_id = ?", {out.R.ID}, {.order = "tag_id ASC"}); links.ok()) {
    for (const ReviewTag& l : *links) out.MistakeTagIDs.push_back(l.TagID);
  }
  global::ReplyOK(c, out);
}

void JournalApp::SaveReview(web::Ctx& c) {
  ReviewSaveBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.TargetKind != kPosition && body.TargetKind != kTradeIdea) {
    internal::Invalid(c, "Invalid review target kind");
    return;
  }
  if (body.Rating < 0 || body.Rating > 5) {
    internal::Invalid(c, "Rating must be between 0 and 5");
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  const bool on_position = body.TargetKind == kPosition;
  if (on_position && !internal::Owns<types::Position>(h, body.TargetID, uid)) {
    NotFound(c, "Position not found");
    return;
  }
  ReviewWithTags out;
  std::string_view failure = "Failed to save review";
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    const global::Time now = global::Time::Now();
    auto found = tx.First<Review>("user_id = ? AND target_kind = ? AND target_id = ?",
                                  {uid, body.TargetKind, body.TargetID});
    if (!found.ok() && !found.error().Is(global::errs::kNotFound)) return found.error();
    Review r = found.ok() ? std::move(found).value()
                          : Review{.UserID = uid, .TargetKind = body.TargetKind, .TargetID = body.TargetID,
                                   .Created = now};
    r.StrategyEvaluationID = body.StrategyEvaluationID;
    r.Rating = body.Rating;
    r.PromptResponses = body.PromptResponses;
    r.LessonText = body.LessonText;
    r.PromoteToKb = body.PromoteToKb;
    r.ReviewedAt = now;
    r.Updated = now;
    if (r.ID == 0) {
      if (auto e = tx.Insert(r)) {
        failure = "Failed to create review";
        return e;
      }
    } else if (auto n = tx.Update(r); !n.ok()) {
      failure = "Failed to update review";
      return n.error();
    }
    if (auto d = tx.Exec("DELETE FROM journal_review_tag WHERE review_id = ?", {r.ID}); !d.ok()) {
      Log().Warnf("failed to clear the mistake tags of review %d: %v", r.ID, d.error());
    }
    // Only the user's own tags are linked, each once.
    auto kept = internal::OwnTagIDs(tx, uid, body.MistakeTagIDs);
    if (!kept.ok()) {
      failure = "Failed to link review tags";
      return kept.error();
    }
    std::vector<ReviewTag> links;
    for (std::uint64_t t : *kept) links.push_back({.ReviewID = r.ID, .TagID = t});
    if (auto e = tx.InsertMany(links)) {
      failure = "Failed to link review tags";
      return e;
    }
    if (on_position) SetReviewed(tx, body.TargetID, uid, true);
    failure = "Failed to save review";
    out.R = std::move(r);
    return {};
  });
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
    return;
  }
  out.MistakeTagIDs = body.MistakeTagIDs;
  internal::Notify(c, uid, kReviewsUpdated);
  if (on_position) internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c, out);
}

void JournalApp::DeleteReview(web::Ctx& c) {
  ReviewTargetBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  bool missing = false;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto r = tx.First<Review>("user_id = ? AND target_kind = ? AND target_id = ?", {uid, body.TargetKind, body.TargetID});
    if (!r.ok()) {
      missing = r.error().Is(global::errs::kNotFound);
      return r.error();
    }
    if (auto d = tx.Exec("DELETE FROM journal_review_tag WHERE review_id = ?", {r->ID}); !d.ok()) {
      Log().Warnf("failed to clear the mistake tags of review %d: %v", r->ID, d.error());
    }
    if (auto d = tx.Exec("DELETE FROM journal_review WHERE id = ? AND user_id = ?", {r->ID, uid}); !d.ok()) {
      return d.error();
    }
    if (body.TargetKind == kPosition) SetReviewed(tx, body.TargetID, uid, false);
    return {};
  });
  if (missing) {
    NotFound(c, "Review not found");
    return;
  }
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete review", err);
    return;
  }
  internal::Notify(c, uid, kReviewsUpdated);
  if (body.TargetKind == kPosition) internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c);
}

void JournalApp::ListChecklistItems(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto list = store_.WithContext(c.Context())
                  .Find<ChecklistItem>("user_id = ?", {uid}, {.order = "position ASC, id ASC"});
  if (!list.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list checklist", list.error());
    return;
  }
  global::ReplyOK(c, Shown(std::move(list).value()));
}

void JournalApp::SaveAllChecklistItems(web::Ctx& c) {
  ChecklistSaveAllBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Items.size() > kMaxChecklistItems) {
    internal::Invalid(c, "Too many checklist items");
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  const global::Time now = global::Time::Now();
  std::vector<ChecklistItem> rows;
  for (std::size_t i = 0; i < body.Items.size(); ++i) {
    const ChecklistEntry& e = body.Items[i];
    std::string label = Trim(e.Label);
    // A blank entry is skipped but keeps its place in the numbering.
    if (label.empty()) continue;
    rows.push_back({.UserID = uid, .Label = label, .Text = label, .Type = e.Type.empty() ? "bool" : e.Type,
                    .Options = e.Options, .Required = e.Required, .Archived = e.Archived,
                    .Position = static_cast<std::int64_t>(i), .Created = now, .Updated = now});
  }
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.Exec("DELETE FROM journal_checklist_item WHERE user_id = ?", {uid}); !r.ok()) return r.error();
    return tx.InsertMany(rows);
  });
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save checklist", err);
    return;
  }
  internal::Notify(c, uid, kChecklistUpdated);
  auto list = h.Find<ChecklistItem>("user_id = ?", {uid}, {.order = "position ASC, id ASC"});
  global::ReplyOK(c, list.ok() ? Shown(std::move(list).value()) : std::vector<ChecklistItem>{});
}

void JournalApp::CreateChecklistItem(web::Ctx& c) {
  ChecklistCreateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (internal::AtLimit<ChecklistItem>(c, h, "user_id = ?", {uid}, static_cast<std::int64_t>(kMaxChecklistItems),
                                       "Too many checklist items")) {
    return;
  }
  const global::Time now = global::Time::Now();
  ChecklistItem item{.UserID = uid, .Text = body.Text, .Required = body.Required, .Position = body.Position,
                     .Created = now, .Updated = now};
  internal::ReplyCreated(c, internal::Own<ChecklistItem>(c, h, uid, "Checklist item not found", kChecklistUpdated),
                         item, "Failed to create checklist item");
}

void JournalApp::UpdateChecklistItem(web::Ctx& c) {
  ChecklistUpdateBody body;
  if (!global::ReadJSON(c, body)) return;
  auto items = internal::Own<ChecklistItem>(c, store_.WithContext(c.Context()), session::GetUserID(c),
                                            "Checklist item not found", kChecklistUpdated);
  auto item = items.Patch(body.ID, {"Text", "Required", "Archived", "Position", "Updated"}, [&](ChecklistItem& item) {
    item.Text = body.Text;
    item.Required = body.Required;
    item.Archived = body.Archived;
    item.Position = body.Position;
    item.Updated = global::Time::Now();
  });
  if (!item.ok()) return internal::ReplyOwnedError(c, item.error(), "Failed to update checklist item");
  global::ReplyOK(c, *item);
}

void JournalApp::DeleteChecklistItem(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  if (auto r = store_.WithContext(c.Context())
                   .Exec("DELETE FROM journal_checklist_item WHERE id = ? AND user_id = ?", {body.ID, uid});
      !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete checklist item", r.error());
    return;
  }
  internal::Notify(c, uid, kChecklistUpdated);
  global::ReplyOK(c);
}

}  // namespace journal
