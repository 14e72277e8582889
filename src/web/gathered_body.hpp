#pragma once
// Answers written from texts kept elsewhere (caches): the pieces go out in
// one gathered write from where they are kept, never joined into one
// string on the way.
//
//   auto text = cache.Find(id);  // std::shared_ptr<const std::string>
//   web::SendPieces(c, {{"{\"data\":", nullptr}, {*text, text}, {"}", nullptr}}, "application/json");
//
// A cache that answers the same pieces many times may also keep their
// encoded forms (EncodedForms), so a client that accepts compression gets
// the bytes compressed once, not on every request.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

/// The encoded forms of one body, each made once (web::Compress makes
/// them). Whoever hands one to SendPieces promises that the pieces sent
/// with it are always the same bytes: a changed body needs a new one.
/// Thread-safe; requests may share one.
class EncodedForms {
 public:
  /// The body encoded as `encoding` ("br", "gzip"): made by `encode` on the
  /// first call for that encoding (a concurrent first call may encode too;
  /// one result is kept), then the kept text. An empty text means the
  /// encoded form is not worth sending; that answer is kept as well.
  std::shared_ptr<const std::string> Get(std::string_view encoding, const std::function<std::string()>& encode);

 private:
  struct Form {
    std::string encoding;
    std::shared_ptr<const std::string> text;
  };
  std::mutex mu_;
  std::vector<Form> forms_;
};

/// The body of `c`'s answer, with the given Content-Type, written from the
/// pieces in order; Content-Length is their total. Middleware that reads
/// Ctx::ResponseBody() gets the pieces joined; any later way of setting the
/// body replaces them (and drops `forms`). `forms`, when given, holds the
/// encoded forms of exactly these bytes.
void SendPieces(Ctx& c, std::vector<BodyPiece> pieces, std::string_view content_type,
                std::shared_ptr<EncodedForms> forms = nullptr);

}  // namespace web
