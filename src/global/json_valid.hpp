#pragma once
// The check that a text is JSON, without parsing it into a value.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "global/json.hpp"

namespace json {

/// Whether `text` is one JSON document that Parse accepts and that nests at
/// most `max_depth` levels, found in one pass that builds nothing: strings
/// of valid UTF-8 without control characters, escapes with paired
/// surrogates, numbers of the JSON grammar that are finite as doubles,
/// white space around the value. Unlike Parse, a byte order mark is not
/// skipped: it is not part of a JSON text.
bool Valid(std::string_view text, std::size_t max_depth = kMaxDepth);

/// Called with a member's name and value as written: the name with its
/// quotes and escapes, the value without the white space around it.
using MemberVisitor = std::function<void(std::string_view name, std::string_view value)>;
/// Valid for a document that is an object, calling `visit` for each of its
/// own members in order (members of nested objects are not visited) while
/// it is checked. False, and perhaps some members visited, for any other
/// document.
bool ValidObject(std::string_view text, const MemberVisitor& visit, std::size_t max_depth = kMaxDepth);

/// The value, as written, of the last member named `key` of the object
/// `text` (the one a decoder keeps; a name written with escapes is read
/// first); nothing when `text` is not a valid object or has no such member.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace json
