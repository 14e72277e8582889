#pragma once
// Two tiny generic helpers.

#include <algorithm>
#include <utility>

namespace global {

/// True when any of `values` occurs in `list` (any range of comparable elements).
template <class Range, class... V>
bool ContainsAny(const Range& list, const V&... values) {
  static_assert(sizeof...(V) > 0, "ContainsAny needs at least one value");
  for (const auto& e : list) {
    if (((e == values) || ...)) return true;
  }
  return false;
}

/// `a` when `cond` holds, else `b`. Both are evaluated, as with any call.
template <class T>
T IfThen(bool cond, T a, T b) {
  return cond ? std::move(a) : std::move(b);
}

}  // namespace global
