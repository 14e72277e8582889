#include "events/events.hpp"

#include "global/format.hpp"

namespace events {

std::string ExistingUser::String() const {
  if (Email.empty()) return std::to_string(ID);
  return global::Sprintf("%s (id=%d)", Email, ID);
}

}  // namespace events
