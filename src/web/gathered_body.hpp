#pragma once
// Answers written from texts kept elsewhere (caches): the pieces go out in
// one gathered write from where they are kept, never joined into one
// string on the way.
//
//   auto text = cache.Find(id);  // std::shared_ptr<const std::string>
//   web::SendPieces(c, {{"{\"data\":", nullptr}, {*text, text}, {"}", nullptr}}, "application/json");

#include <memory>
#include <string_view>
#include <vector>

#include "web/ctx.hpp"

namespace web {

/// One piece of a body: `data` stays valid while `keep` is held (null for
/// static text).
struct BodyPiece {
  std::string_view data;
  std::shared_ptr<const void> keep;
};

/// The body of `c`'s answer, with the given Content-Type, written from the
/// pieces in order; Content-Length is their total. Middleware that reads
/// Ctx::ResponseBody() gets the pieces joined; any later way of setting the
/// body replaces them.
void SendPieces(Ctx& c, std::vector<BodyPiece> pieces, std::string_view content_type);

}  // namespace web
