#pragma once
// The whiteboard's kinds of failure and their one reply. Every operation of
// the app returns a `global::Error` whose chain holds one of these; the
// handlers answer it with `ReplyServiceError`, which matches the chain, never
// the text.

#include <string>

#include "global/error.hpp"

namespace web {
class Ctx;
}

namespace whiteboard {

/// Sentinels, wrapped where they are raised.
extern const global::Error kBoardNotFound;       // "board not found"
extern const global::Error kBoardInTrash;        // "board is in the trash"
extern const global::Error kBoardNotInTrash;     // "board is not in the trash"
extern const global::Error kTagNotFound;         // "tag not found"
extern const global::Error kCheckpointNotFound;  // "checkpoint not found"
extern const global::Error kAssetNotFound;       // "asset not found"

/// A refusal of what the request asked; its message is shown unchanged.
struct RequestRefusal {
  std::string message;
};
/// An error carrying a RequestRefusal with `message` as its text.
global::Error RequestError(std::string message);

/// An element record that breaks a rule; the text the user sees is
/// "element <id>: field <field>: <reason>".
struct ValidationError {
  std::string ElementId;
  std::string Field;
  std::string Reason;
  std::string Text() const;
};
/// An error carrying `v`, with its text.
global::Error AsError(const ValidationError& v);

/// The code and sentence that `err` is answered with (1009 with the
/// refusal's own text, 1018 and 1028 for the sentinels, 1000 otherwise).
struct ServiceReply {
  int code = 0;
  std::string message;
};
ServiceReply ReplyFor(const global::Error& err);

/// Logs the cause under the app's tag and answers `ReplyFor(err)` in the
/// envelope, HTTP status 200.
void ReplyServiceError(web::Ctx& c, const global::Error& err);

}  // namespace whiteboard
