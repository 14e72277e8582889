#pragma once
// What the event and bias handlers share: the upload form read under the
// size setting, the quick filter and tag filter conditions, tag links and
// the tags of loaded rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/planner/types/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "web/ctx.hpp"

namespace planner::internal {

/// The largest body of the two save routes: the setting's maximum and the
/// rest of the form.
inline constexpr std::size_t kSaveBodyCap = (std::size_t{50} << 20) + (std::size_t{1} << 20);
/// The most tags a tag filter or a saved record may name.
inline constexpr std::size_t kMaxTagsPerRequest = 200;
/// The most calendars a matching delete may name.
inline constexpr std::size_t kMaxCalendarsPerRequest = 200;

/// The multipart form of a save, or nothing when the body is longer than
/// `limit_bytes` or is no multipart form (as if no field had been sent).
std::optional<web::MultipartForm> ReadSaveForm(web::Ctx& c, std::int64_t limit_bytes);

/// The body of the two list routes.
struct ListBody {
  global::Time From;
  global::Time To;
  std::string QuickFilter;
  std::vector<types::Tag> TagFilter;
  static void Describe(rec::Record<ListBody>& r);
};

/// The body of the two matching deletes.
struct MatchingBody {
  std::string QuickFilter;
  std::vector<std::uint64_t> Calendars;
  static void Describe(rec::Record<MatchingBody>& r);
};

/// {"id": N}.
struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r);
};

/// Splits the stored attachments of a saved entry: those the body still
/// names by stored name stay (the stored copy), the others go.
void ReconcileAttachments(const std::vector<types::Attachment>& sent, const std::vector<types::Attachment>& stored,
                          std::vector<types::Attachment>& kept, std::vector<types::Attachment>& dropped);

/// "?, ?, ?" for n marks.
std::string Marks(std::size_t n);

/// A condition and its arguments.
struct Where {
  std::string sql;
  db::Args args;
  void And(std::string_view cond, const db::Args& more = {});
};

/// The quick filter on title or notes: a glob ("*", "?", backslash escapes)
/// matched anywhere when it has no wildcard, without regard to case, with
/// LIKE's own specials matching only themselves.
global::Result<Where> QuickFilter(const db::DB& h, std::string_view text);

/// One join table of tag links.
struct TagLinks {
  std::string_view table;   // "planner_event_planner_tag"
  std::string_view column;  // "event_id"
};
inline constexpr TagLinks kEventLinks{types::kEventTagTable, "event_id"};
inline constexpr TagLinks kBiasLinks{types::kBiasTagTable, "bias_id"};
inline constexpr TagLinks kImportJobLinks{types::kImportJobTagTable, "import_job_id"};

/// The condition that a row (`id` of its table) has one of the tags.
void AddTagFilter(Where& w, const TagLinks& links, const std::vector<types::Tag>& tags);
/// Links the row to those of `tags` that are the user's (and, when
/// `calendar_id` is set, of that calendar), after removing its old links.
global::Error ReplaceTagLinks(const db::DB& tx, const TagLinks& links, std::uint64_t row_id, std::uint64_t user_id,
                              const std::vector<types::Tag>& tags, std::optional<std::uint64_t> calendar_id);
/// Removes the links of the rows `ids`.
global::Error RemoveTagLinks(const db::DB& tx, const TagLinks& links, const std::vector<std::uint64_t>& ids);
/// Deletes the rows `ids` of `table` ("planner_event") with their tag links
/// in one transaction; `sentence` names the failed step with `kind`
/// ("event": "Failed to clear event tags", "Failed to delete event entries",
/// "Failed to commit transaction").
global::Error DeleteRowsAndLinks(const db::DB& h, std::string_view table, const TagLinks& links,
                                 const std::vector<std::uint64_t>& ids, std::string_view kind, std::string& sentence);
/// The user's rows of the calendars that match the quick filter (none when
/// no calendar is named); the quick filter's refusal is the error.
global::Result<Where> MatchingWhere(const db::DB& h, std::uint64_t user_id, std::string_view quick_filter,
                                    const std::vector<std::uint64_t>& calendars);

/// The tags of each row of `ids`, by row ID, in tag ID order.
global::Result<std::vector<std::vector<types::Tag>>> TagsOf(const db::DB& h, const TagLinks& links,
                                                            const std::vector<std::uint64_t>& ids);

}  // namespace planner::internal
