#pragma once
// Request decoding for JSON routes and the reply path of ExtError. Both are
// templates over the request context so that this package does not depend on
// the HTTP layer; any context with Body(), Path(), ClientIP(), SendJSON(),
// Status() and StopExecution() serves (web::Ctx, test doubles).

#include <string>
#include <type_traits>

#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"
#include "global/resp.hpp"
#include "global/validate.hpp"

namespace global {

/// Options of ReadJSON.
struct ReadJSONOptions {
  /// Skip the validation rules (bodies that are lists or maps checked by the
  /// handler itself).
  bool skip_validation = false;
};

/// Decodes the request body into `out` and checks its rules. Returns true
/// when the handler may go on; false when the request has been answered:
/// HTTP 400 without a body for undecodable JSON (the log line names path,
/// caller and the kind and position of the problem, never the body), or a
/// code-1009 envelope listing the failed fields.
template <class Ctx, class T>
bool ReadJSON(Ctx& c, T& out, ReadJSONOptions opts = {}) {
  if (auto err = rec::FromJSON(c.Body(), out); err) {
    logging::Errorf("Failed to parse input sent to %s by %s: %v", std::string(c.Path()), std::string(c.ClientIP()),
                    err);
    // A bare 400: the status alone, no body and no error page.
    c.Status(400);
    c.StopExecution();
    return false;
  }
  if (opts.skip_validation) return true;
  if constexpr (rec::Described<T>) {
    auto failures = Validator::Shared().Struct(out);
    if (failures.empty()) return true;
    c.SendJSON(FailBody(kCodeInvalidInput, ToValidationErrors(failures)));
    return false;
  } else {
    // Only records carry rules; anything else is refused the way the
    // validator refuses a value that is no record.
    c.SendJSON(FailBody(kCodeInvalidInput, Sprintf("validator: (nil %s)", rec::TypeOf<T>()->go_name)));
    return false;
  }
}

/// Writes the ExtError's envelope (the user sentence as data, also when
/// empty) without touching the status; returns `e` so calls chain.
template <class Ctx>
const ExtError& ReplyWith(const ExtError& e, Ctx& c) {
  c.SendJSON(ExtErrorBody(e));
  return e;
}

/// Answers a failure the handler understood: builds the ExtError of `code`,
/// `sentence` and `cause` (the sentence serves as the cause when there is
/// none), logs the cause with the caller's logger (so with its package's tag)
/// and writes the envelope.
template <class Ctx>
void ReplyFail(Ctx& c, const logging::Logger& log, int code, std::string_view sentence, Error cause = {}) {
  if (!cause) cause = Error::New(std::string(sentence));
  ExtError e = NewExtError(code, std::move(cause), sentence);
  e.LogTo(log);
  ReplyWith(e, c);
}

/// Writes {"result":true,"data":<payload>,"code":0}.
template <class Ctx, class T>
void ReplyOK(Ctx& c, const T& payload) {
  c.SendJSON(OkBody(payload));
}

/// Writes {"result":true,"data":null,"code":0}.
template <class Ctx>
void ReplyOK(Ctx& c) {
  c.SendJSON(std::string(kOkNullBody));
}

/// The usual handler ending for a service failure: an ExtError is logged with
/// the caller's logger and answered unchanged; any other error becomes code
/// 1000 with `sentence`.
template <class Ctx>
void ReplyError(Ctx& c, const logging::Logger& log, const Error& err, std::string_view sentence = "Internal error.") {
  ExtError e = ToExtError(err, sentence);
  e.LogTo(log);
  ReplyWith(e, c);
}

}  // namespace global
