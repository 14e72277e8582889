#include "apps/whiteboard/errors.hpp"

#include "apps/whiteboard/internal/log.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"
#include "web/ctx.hpp"

namespace whiteboard {

const global::Error kBoardNotFound = global::Error::New("board not found");
const global::Error kBoardInTrash = global::Error::New("board is in the trash");
const global::Error kBoardNotInTrash = global::Error::New("board is not in the trash");
const global::Error kTagNotFound = global::Error::New("tag not found");
const global::Error kCheckpointNotFound = global::Error::New("checkpoint not found");
const global::Error kAssetNotFound = global::Error::New("asset not found");

global::Error RequestError(std::string message) {
  std::string text = message;
  return global::Error::WithPayload(std::move(text), RequestRefusal{std::move(message)});
}

std::string ValidationError::Text() const { return "element " + ElementId + ": field " + Field + ": " + Reason; }

global::Error AsError(const ValidationError& v) { return global::Error::WithPayload(v.Text(), v); }

ServiceReply ReplyFor(const global::Error& err) {
  if (const auto* v = err.As<ValidationError>()) return {global::kCodeInvalidInput, v->Text()};
  if (const auto* r = err.As<RequestRefusal>()) return {global::kCodeInvalidInput, r->message};
  if (err.Is(kBoardNotFound)) return {global::kCodeNotFound, "Board not found."};
  if (err.Is(kTagNotFound)) return {global::kCodeNotFound, "Tag not found."};
  if (err.Is(kCheckpointNotFound)) return {global::kCodeNotFound, "Version not found."};
  if (err.Is(kBoardInTrash)) return {global::kCodeNotAllowed, "This board is in the trash. Restore it first."};
  if (err.Is(kBoardNotInTrash)) return {global::kCodeNotAllowed, "Only boards in the trash can be deleted forever."};
  return {global::kCodeInternal, "Whiteboard request failed"};
}

void ReplyServiceError(web::Ctx& c, const global::Error& err) {
  const ServiceReply r = ReplyFor(err);
  global::ReplyFail(c, internal::Log(), r.code, r.message, err);
}

}  // namespace whiteboard
