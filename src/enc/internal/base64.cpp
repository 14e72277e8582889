#include "enc/internal/base64.hpp"

#include "codec/base64.hpp"

namespace enc::internal {
namespace {

std::string_view AsText(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

global::Result<std::vector<std::uint8_t>> AsBytes(global::Result<std::string> text) {
  if (!text.ok()) return text.error();
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  return codec::Base64Encode(AsText(data), codec::kStdEncoding);
}

std::string Base64RawEncode(std::span<const std::uint8_t> data) {
  return codec::Base64Encode(AsText(data), codec::kRawStdEncoding);
}

global::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  return AsBytes(codec::Base64Decode(text, codec::kStdLenientEncoding));
}

global::Result<std::vector<std::uint8_t>> Base64RawDecodeStrict(std::string_view text) {
  return AsBytes(codec::Base64Decode(text, codec::kRawStdEncoding));
}

}  // namespace enc::internal
