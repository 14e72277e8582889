#include "zelk5/yqv/app/acting.hpp"

#include <memory>

#include "externalapi/types.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "zelk5/yqv/global/global.hpp"

namespace zelk5::yqv::app {
namespace {

// The gateway's record of the request's key; null without one.
const externalapi::APIKey* KeyOf(web::Ctx& c) {
  const auto* key = c.LocalsAs<std::shared_ptr<const externalapi::APIKey>>("api_key");
  return key != nullptr ? key->get() : nullptr;
}

}  // namespace

// A signed request reads a session only when it brought one: none is
// started (and no cookie issued) for a program's request.
std::uint64_t ResolveUserID(web::Ctx& c) {
  const externalapi::APIKey* key = KeyOf(c);
  if (key == nullptr) return session::GetUserID(c);
  if (session::Current(c) != nullptr) {
    if (std::uint64_t uid = session::GetUserID(c); uid != 0) return uid;
  }
  return key->UserID;
}

std::string ResolveDeviceID(web::Ctx& c) {
  const externalapi::APIKey* key = KeyOf(c);
  if (key == nullptr) return session::GetDeviceID(c);
  if (session::Current(c) != nullptr) {
    if (std::string device = session::GetDeviceID(c); !device.empty()) return device;
  }
  return ExtAPIDeviceID(key->ID);
}

std::string ExtAPIDeviceID(std::uint64_t key_id) { return ::global::Sprintf("extapi-key-%d", key_id); }

void Answer(web::Ctx& c, const ::global::Error& err) {
  if (const ::global::ExtError* ext = ::global::AsExtError(err)) {
    ::global::ReplyWith(*ext, c);
    return;
  }
  ::global::ReplyError(c, yqv::global::Log(), err);
}

void Refused(web::Ctx& c, const ::global::Error& err) {
  if (const ::global::ExtError* ext = ::global::AsExtError(err)) ext->LogTo(yqv::global::Log());
  Answer(c, err);
}

}  // namespace zelk5::yqv::app
