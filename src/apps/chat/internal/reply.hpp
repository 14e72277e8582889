#pragma once
// The chat app's fixed reply envelopes.

#include "global/ext_error.hpp"
#include "global/resp.hpp"
#include "web/ctx.hpp"

namespace chat::internal {

/// {"result":false,"data":null,"code":<code>}
inline void FailNull(web::Ctx& c, int code) { c.SendJSON(global::FailNullBody(code)); }
/// A refused permission, membership or hierarchy check.
inline void Refuse(web::Ctx& c) { FailNull(c, global::kCodeInvalidInput); }
inline void NotFound(web::Ctx& c) { FailNull(c, global::kCodeNotFound); }

}  // namespace chat::internal
