// Free-text notes beside the records: each user's own list, newest first.

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/owned.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::DeletedReply;
using internal::Log;

constexpr std::string_view kNotesUpdated = "taxes-notes-updated";

struct CreateNoteBody {
  std::string Title;
  std::string Description;
  static void Describe(rec::Record<CreateNoteBody>& r) {
    r.Field("Title", &CreateNoteBody::Title).Json("title").Rules("required");
    r.Field("Description", &CreateNoteBody::Description).Json("description");
  }
};

struct UpdateNoteBody {
  std::uint64_t ID = 0;
  std::string Title;
  std::string Description;
  static void Describe(rec::Record<UpdateNoteBody>& r) {
    r.Field("ID", &UpdateNoteBody::ID).Json("id").Rules("required");
    r.Field("Title", &UpdateNoteBody::Title).Json("title").Rules("required");
    r.Field("Description", &UpdateNoteBody::Description).Json("description");
  }
};

struct DeleteNotesBody {
  std::vector<std::uint64_t> IDs;
  static void Describe(rec::Record<DeleteNotesBody>& r) {
    r.Field("IDs", &DeleteNotesBody::IDs).Json("ids").Rules("required,min=1");
  }
};

void Notify(web::Ctx& c, std::uint64_t uid) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = std::string(kNotesUpdated)}.Send();
}

}  // namespace

void TaxesApp::ListNotes(web::Ctx& c) {
  auto notes = store_.WithContext(c.Context())
                   .Find<types::Note>("user_id = ?", {session::GetUserID(c)}, {.order = "created_at DESC, id DESC"});
  if (!notes.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch notes", notes.error());
  global::ReplyOK(c, *notes);
}

void TaxesApp::CreateNote(web::Ctx& c) {
  CreateNoteBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const global::Time now = global::Time::Now();
  types::Note n{.UserID = uid, .Title = body.Title, .Description = body.Description, .CreatedAt = now, .UpdatedAt = now};
  if (auto err = store_.WithContext(c.Context()).Insert(n)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create note", err);
  }
  Notify(c, uid);
  global::ReplyOK(c, n);
}

void TaxesApp::UpdateNote(web::Ctx& c) {
  UpdateNoteBody body;
  if (!global::ReadJSON(c, body)) return;
  db::Owned<types::Note> notes(store_.WithContext(c.Context()), session::GetUserID(c), {.missing = "Note not found"},
                               [&c](std::uint64_t owner) { Notify(c, owner); });
  bool read = false;
  auto n = notes.Patch(body.ID, {"Title", "Description", "UpdatedAt"}, [&](types::Note& n) {
    read = true;
    n.Title = body.Title;
    n.Description = body.Description;
    n.UpdatedAt = global::Time::Now();
  });
  if (!n.ok()) {
    // A note that cannot be read is not found either.
    if (const global::ExtError* e = global::AsExtError(n.error()); e != nullptr && e->Code == global::kCodeNotFound) {
      return (void)global::ReplyWith(*e, c);
    }
    if (!read) return (void)global::ReplyWith(global::NewExtError(global::kCodeNotFound, n.error(), "Note not found"), c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update note", n.error());
  }
  global::ReplyOK(c, *n);
}

void TaxesApp::DeleteNotes(web::Ctx& c) {
  DeleteNotesBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto n = store_.WithContext(c.Context()).DeleteWhere<types::Note>("user_id = ? AND id IN (?)", {uid, body.IDs});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete note(s)", n.error());
  if (*n > 0) Notify(c, uid);
  global::ReplyOK(c, DeletedReply{.Deleted = *n});
}

}  // namespace taxes
