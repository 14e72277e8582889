// Relay frames that another instance sends over a server's relay socket:
// chat::frame::Parse and the lenient member readers every handler uses.
//
// Invariants: a frame is parsed only when it is a JSON object within
// kMaxFrameBytes; Str gives "" for a member that is no string and Flag is
// true only for the value true; Strings keeps no empty element; the type
// table answers for the frame's own type in each direction without fault.

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/chat/relay/frames.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto f = chat::frame::Parse(text);
  if (!f) return 0;
  FUZZ_CHECK(f->is_object(), std::string(text));
  FUZZ_CHECK(size <= chat::frame::kMaxFrameBytes, "frame above the limit");
  const std::string type = chat::frame::Str(*f, "type");
  (void)chat::frame::Known(type, chat::frame::kToHost);
  (void)chat::frame::Known(type, chat::frame::kToMember);
  for (const auto& [key, value] : f->items()) {
    const std::string s = chat::frame::Str(*f, key);
    if (!value.is_string()) FUZZ_CHECK(s.empty(), key);
    FUZZ_CHECK(chat::frame::Flag(*f, key) == (value.is_boolean() && value.get<bool>()), key);
    (void)chat::frame::IntTrunc(*f, key);
    const json::Value* list = chat::frame::List(*f, key);
    FUZZ_CHECK((list != nullptr) == value.is_array(), key);
    for (const auto& e : chat::frame::Strings(*f, key)) FUZZ_CHECK(!e.empty(), key);
  }
  (void)chat::frame::Error("bad_frame", *f);
  return 0;
}
