#pragma once
// Small readers of element records and store helpers shared by the
// service's files.

#include <string>
#include <string_view>

#include "apps/whiteboard/validate.hpp"
#include "db/dialect.hpp"

namespace whiteboard::internal {

std::string_view Trim(std::string_view s);
/// The first `n` code points of UTF-8 text.
std::string CutCodePoints(std::string text, std::size_t n);
/// Text order by bytes on both engines: element IDs and fractional indexes
/// are compared as text, and a PostgreSQL collation would order by language.
std::string ByteOrder(db::Dialect d, std::string_view column);
const json::Value* Member(const ElementRecord& rec, const char* key);
bool IsDeletedRecord(const ElementRecord& rec);
/// The record's "id" when it is text, else empty.
std::string IDOf(const ElementRecord& rec);

}  // namespace whiteboard::internal
