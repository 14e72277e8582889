#include "externalapi/caller.hpp"

#include <memory>

#include "session/session.hpp"

namespace externalapi {
namespace {

// The name the gateway stores the verified key under.
constexpr std::string_view kKeyLocal = "api_key";

}  // namespace

const APIKey* RequestKey(const web::Ctx& c) {
  const auto* key = c.LocalsAs<std::shared_ptr<const APIKey>>(kKeyLocal);
  return key != nullptr ? key->get() : nullptr;
}

std::uint64_t CallerUserID(web::Ctx& c) {
  const APIKey* key = RequestKey(c);
  if (key == nullptr) return session::GetUserID(c);
  if (session::Current(c) != nullptr) {
    if (std::uint64_t uid = session::GetUserID(c); uid != 0) return uid;
  }
  return key->UserID;
}

}  // namespace externalapi
