#pragma once
// The channels and categories as the lists of the web client and the
// member API give them.

#include <cstdint>
#include <string>

#include "global/rec.hpp"

namespace chat {

/// A channel the caller may view, with the caller's bits in it.
struct ChannelSummary {
  std::string ID, Name, CategoryID;
  int Position = 0;
  std::string Type;
  std::int64_t Perms = 0;
  int Unread = 0, Mentions = 0;
  static void Describe(rec::Record<ChannelSummary>& r);
};

/// A category as the lists give it.
struct CategorySummary {
  std::string ID, Name;
  int Position = 0;
  static void Describe(rec::Record<CategorySummary>& r);
};

}  // namespace chat
