#pragma once
// What the app's handlers share besides the acting user and the answer of
// a failure (acting.hpp): the one-ID body.

#include <cstdint>

#include "global/rec.hpp"

namespace zelk5::yqv::app::internal {

// A body naming one row by its ID.
struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("zelk5_yqv.idBody");
    r.Field("ID", &IDBody::ID).Json("id");
  }
};

}  // namespace zelk5::yqv::app::internal
