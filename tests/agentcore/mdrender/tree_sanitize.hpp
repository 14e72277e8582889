#pragma once
// The allow-list pass over a gumbo tree that the tokenizer pass replaced:
// the fragment parsed as the content of a div by a full HTML5 tree builder,
// then only allowed elements and attributes written back out. Same policy,
// same slots, same escaping as mdrender::internal::Sanitize.

#include <span>
#include <string>
#include <string_view>

namespace mdrendertest {

std::string TreeSanitize(std::string_view html, std::span<const std::string> slots = {});

}  // namespace mdrendertest
