#pragma once
// Report documents: the index a report plugin stores for its run and the
// names the archives give the documents.

#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace taxes::internal {

/// The key-value namespace of a run's documents and of its index
/// ("<run id>_index").
inline constexpr std::string_view kDocumentsNamespace = "report_documents";

/// One document of the index, in display order.
struct DocIndexEntry {
  std::string key;
  std::string title;
};

/// The index text as a list; fails on anything but a JSON list of objects
/// whose "key" and "title" are strings (absent ones are empty).
global::Result<std::vector<DocIndexEntry>> ParseDocIndex(std::string_view text);

/// `title` with each of / \ : * ? " < > | replaced by "_"; every other
/// byte, those of multi-byte characters included, kept.
std::string SanitizeTitle(std::string_view title);

}  // namespace taxes::internal
