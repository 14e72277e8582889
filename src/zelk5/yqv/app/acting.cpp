#include "zelk5/yqv/app/acting.hpp"

#include <memory>

#include "externalapi/types.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "zelk5/yqv/global/global.hpp"

namespace zelk5::yqv::app {
// Like the user: a signed request reads a session only when one is already
// started on it, so a program's request gets no cookie.
std::string ResolveDeviceID(web::Ctx& c) {
  const ::externalapi::APIKey* key = ::externalapi::RequestKey(c);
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
