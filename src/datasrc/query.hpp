#pragma once
// A user's connections, optionally thinned by category, offered features
// and chain; each row carries its features and chain (from the installed
// plugin for plugin connections, from the live instance for built-ins,
// which are built as a side effect).
//
//   datasrc::ConnectionsQuery q{.UserID = uid, .Categories = {"cex", "dex"}};
//   auto rows = q.Execute();  // ExtError inside the error on failure

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datasrc/core/connection.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace datasrc {

struct FeaturesFilter {
  std::vector<std::string> AnyOf;
  std::vector<std::string> AllOf;
  bool IsZero() const { return AnyOf.empty() && AllOf.empty(); }
  static void Describe(rec::Record<FeaturesFilter>& r);
};

struct ConnectionsQuery {
  std::uint64_t UserID = 0;
  std::vector<std::string> Categories;
  std::string Chain;
  std::optional<FeaturesFilter> Features;

  /// The rows in the database's order, thinned by the filters; an ExtError
  /// (code 1000, "Failed to fetch connections" or "Datasrc manager not
  /// available") as the error otherwise.
  global::Result<std::vector<core::Connection>> Execute() const;
};

/// The rows that offer every AllOf name and, unless AnyOf is empty, at
/// least one AnyOf name; input order kept.
std::vector<core::Connection> FilterByFeatures(std::vector<core::Connection> rows, const FeaturesFilter& f);

}  // namespace datasrc
