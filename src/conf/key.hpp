#pragma once
// A setting named once: its key and the value readers fall back to.
//
//   inline constexpr conf::IntKey kSessionLifetime{"auth.session.lifetime", 168};
//   std::int64_t hours = conf::Instance(conf::kCoreAppID).Get(0, kSessionLifetime);
//
// The declaration of the setting (its definition in a catalogue) and every
// reader use the same constant, so neither the key text nor the default is
// written at a call site. For settings whose initial value is computed at
// start (paths, generated keys) the fallback is what a reader gets when no
// row exists at all.

#include <cstdint>
#include <span>
#include <string_view>

namespace conf {

template <class T>
struct Key {
  std::string_view name;
  T fallback{};
};

using IntKey = Key<std::int64_t>;
using BoolKey = Key<bool>;
using TextKey = Key<std::string_view>;
/// A list of texts; the fallback points at a static array.
using TextListKey = Key<std::span<const std::string_view>>;

}  // namespace conf
