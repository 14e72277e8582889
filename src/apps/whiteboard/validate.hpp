#pragma once
// The two pure functions every element record passes on its way into a
// board: `ValidateElement` refuses a record that breaks a rule, `Reconcile`
// decides whether an incoming record replaces the stored one of the same
// element. Neither touches the store; both are safe on any thread.
//
//   if (auto v = ValidateElement(rec)) return AsError(*v);
//   auto [decision, standing] = Reconcile(stored, &rec);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "apps/whiteboard/errors.hpp"
#include "global/json.hpp"

namespace whiteboard {

/// One element as a JSON object; keys the server does not read are kept as
/// the client sent them.
using ElementRecord = json::Value;

/// The number a record holds under a key: JSON numbers only (text, null,
/// booleans, lists and objects are not numbers).
std::optional<double> NumberOf(const json::Value& v);

/// The number of Unicode code points of UTF-8 text.
std::size_t CodePoints(std::string_view s);

/// Whether `s` is an element ID: exactly 21 characters of A-Z, a-z, 0-9, "_"
/// and "-".
bool IsElementID(std::string_view s);

/// Whether `s` is "#" and 3, 6 or 8 hexadecimal digits, or "transparent".
bool IsElementColor(std::string_view s);

/// Nothing, or the first rule the record breaks, checked in a fixed order:
/// id, type, version, the numeric keys, the colours, the texts, the points,
/// the index. A record that is not an object fails on its id.
std::optional<ValidationError> ValidateElement(const ElementRecord& rec);

enum class Decision { kAccept, kReject, kNoop };

/// What Reconcile decided and the record that stands: the incoming one on
/// accept, the stored one on reject and noop (null when there is none).
struct Reconciled {
  Decision decision;
  const ElementRecord* standing;
};

/// The conflict rule: a higher "version" wins; on equal versions the lower
/// "versionNonce" wins and equal nonces are the same edit ("noop"). A missing
/// or non-numeric version or nonce counts as 0; the stored record's deletion
/// flag plays no part. No stored record: accept; no incoming one: noop.
Reconciled Reconcile(const ElementRecord* stored, const ElementRecord* incoming);

/// Rewrites a finite numeric "angle" into [0, 2π); anything else is left.
void NormalizeAngle(ElementRecord& rec);

}  // namespace whiteboard
