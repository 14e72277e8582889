#pragma once
// The "name=value&name=value" pairs of a query string or a form body.
//
//   for (auto& [k, v] : codec::ParseForm("a=1&b=x+y")) ...     // ("a","1"), ("b","x y")
//   codec::ParseForm("q=a+b", codec::kQueryComponent)          // ("q","a+b")
//   for (const auto& p : codec::SplitFormPairs(body)) ...      // as written, for rewriting
//
// One splitter for every reader of such text, so that empty pairs, a pair
// without "=" and repeated names mean the same everywhere. Pure functions,
// safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/percent.hpp"

namespace codec {

/// One pair as written, not decoded; views into the text split.
struct FormPair {
  std::string_view name;
  std::string_view value;
  /// False for a pair without "=" ("flag"): its value is empty.
  bool has_value = false;
};

/// Every "&"-separated pair of `text`, empty ones included, so that the
/// pairs joined with "&" give `text` back. Empty text gives no pairs.
std::vector<FormPair> SplitFormPairs(std::string_view text);

/// The decoded pairs in the order written, repeated names each kept; empty
/// pairs are skipped and a pair without "=" has an empty value. Decoding
/// is lenient (a stray "%" stays) and `enc` decides whether "+" is a space.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text, PercentEncoding enc = kForm);

}  // namespace codec
