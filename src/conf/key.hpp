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
//
// Each package declares the keys it owns in its own header-only library
// (`<package>_keys`, which needs nothing but this header), so that the core
// catalogue and readers in other packages can name a key without linking
// the package that owns it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace conf {

/// The app ID of the core catalogue.
inline constexpr std::string_view kCoreAppID = "app";

/// "<core app ID>.<key>": how a change of a core setting is announced.
inline std::string CoreFullKey(std::string_view key) {
  std::string out(kCoreAppID);
  out += '.';
  out += key;
  return out;
}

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

/// A JSON object; readers fall back to the empty object.
struct KeyValKey {
  std::string_view name;
};
/// A point in time; readers fall back to the zero time.
struct TimeKey {
  std::string_view name;
};

}  // namespace conf
