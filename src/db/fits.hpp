#pragma once
// The length check of a text column, for statements written by hand. Record
// writes (Insert, InsertMany, Save, Update) check every text column with a
// declared size themselves, on both engines; an UPDATE or INSERT written as
// SQL checks the values it binds to such columns with `CheckFits`, against
// the same declaration, and fails the same way.
//
//   if (auto err = db::CheckFits<AgentSession>("Title", title)) return err;

#include <string_view>

#include "global/error.hpp"
#include "global/rec.hpp"

namespace db {

/// Empty when `value` fits the column of the record field `declared_name`
/// (a field without a declared size always fits); else the error a record
/// write gives, carrying `global::TooLongField`. An unknown field name is a
/// programming error and fails too.
global::Error CheckFitsInfo(const rec::RecordInfo& info, std::string_view declared_name, std::string_view value);

template <rec::Described T>
global::Error CheckFits(std::string_view declared_name, std::string_view value) {
  return CheckFitsInfo(rec::Info<T>(), declared_name, value);
}

}  // namespace db
