// Percent-encoding: codec's decoders over any text, and its encoders over
// the same bytes.
//
// Invariants: the strict decoder accepts exactly the texts in which every
// "%" begins an escape of two hex digits, and then agrees with the lenient
// one; its error names at most the three bytes of the bad escape; decoding
// never grows the text. Every form's encoding holds only the bytes that form
// lets through and complete escapes, and decodes back to the input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/percent.hpp"
#include "support/check.hpp"

namespace {

bool EveryPercentBeginsAnEscape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && codec::PercentEscapeAt(text, i) < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const bool well_formed = EveryPercentBeginsAnEscape(text);
  for (const codec::PercentEncoding& enc : {codec::kQueryComponent, codec::kForm}) {
    const std::string lenient = codec::PercentDecodeLenient(text, enc);
    FUZZ_CHECK(lenient.size() <= text.size(), std::string(text));
    auto strict = codec::PercentDecode(text, enc);
    FUZZ_CHECK(strict.ok() == well_formed, std::string(text));
    if (strict.ok()) {
      FUZZ_CHECK(*strict == lenient, std::string(text));
    } else {
      FUZZ_CHECK(strict.error().Is(codec::kErrInvalidEscape), strict.error().Text());
      // `invalid URL escape "` and at most three bytes, each quoted in at
      // most four characters.
      FUZZ_CHECK(strict.error().Text().size() <= 20 + 12 + 1, strict.error().Text());
    }
  }

  const codec::PercentEncoding forms[] = {codec::kPathSegment, codec::kForm, codec::kPath, {.keep = "$&+:=@"}};
  for (const codec::PercentEncoding& enc : forms) {
    const std::string encoded = codec::PercentEncode(text, enc);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      const auto c = static_cast<unsigned char>(encoded[i]);
      if (c == '%') {
        FUZZ_CHECK(codec::PercentEscapeAt(encoded, i) >= 0, encoded);
        i += 2;
        continue;
      }
      const bool let_through = codec::IsUnreserved(c) || enc.keep.find(static_cast<char>(c)) != std::string_view::npos ||
                               (enc.space_as_plus && c == '+');
      FUZZ_CHECK(let_through, encoded);
    }
    auto back = codec::PercentDecode(encoded, enc);
    FUZZ_CHECK(back.ok() && *back == text, encoded);
  }
  return 0;
}
