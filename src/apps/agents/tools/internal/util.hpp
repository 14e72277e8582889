#pragma once
// Small text helpers shared by the tool implementations.

#include <string>
#include <string_view>

namespace agents::tools::internal {

/// `s` without surrounding white space.
std::string_view Trim(std::string_view s);
/// The longest prefix of `s` of at most `n` bytes that ends on a UTF-8
/// character boundary (`s` whole when it is no longer than `n`: pass the
/// text before it is cut).
std::string_view CutUTF8(std::string_view s, std::size_t n);
/// `s` without trailing newlines.
std::string_view TrimNewlines(std::string_view s);

}  // namespace agents::tools::internal
