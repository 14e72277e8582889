#pragma once
// A user's stored script: one row of the shared table `user_scripts`, scoped
// by app and user.

#include <cstdint>
#include <string>

#include "global/rec.hpp"
#include "global/time.hpp"

namespace userscripts {

struct Script {
  std::uint64_t ID = 0;
  std::string AppID;
  std::string Category;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Description;
  /// Recorded with the script; the runtime of its category picks the engine.
  std::string Language;
  std::string Body;
  bool Seeded = false;
  std::string SeededName;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::string ServerID;
  std::string Event;
  bool Enabled = false;
  std::string Commands;
  static void Describe(rec::Record<Script>& r);
};

}  // namespace userscripts
