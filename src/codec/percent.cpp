#include "codec/percent.hpp"

#include <array>

#include "crypto/hex.hpp"
#include "global/format.hpp"

namespace codec {

const global::Error kErrInvalidEscape = global::Error::New("invalid URL escape");

int PercentEscapeAt(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return -1;
  const int hi = crypto::HexDigitValue(text[at + 1]);
  const int lo = crypto::HexDigitValue(text[at + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi << 4 | lo;
}

namespace {

bool Kept(unsigned char c, const PercentEncoding& enc) {
  return IsUnreserved(c) || enc.keep.find(static_cast<char>(c)) != std::string_view::npos;
}

global::Error InvalidEscape(std::string_view text, std::size_t at) {
  // At most the three bytes an escape takes: the rest of the text may be a
  // secret, and the error is logged.
  return global::Error::WithCause(global::Sprintf("invalid URL escape %q", std::string(text.substr(at, 3))),
                                  kErrInvalidEscape);
}

// Decodes `text` into `out`. Returns the offset of the first "%" that begins
// no escape, or npos; in lenient mode such a "%" is kept and npos returned.
std::size_t Decode(std::string_view text, PercentEncoding enc, bool lenient, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '%') {
      if (const int byte = PercentEscapeAt(text, i); byte >= 0) {
        out += static_cast<char>(byte);
        i += 2;
        continue;
      }
      if (!lenient) return i;
    }
    out += enc.space_as_plus && ch == '+' ? ' ' : ch;
  }
  return std::string_view::npos;
}

}  // namespace

void AppendPercentEscape(std::string& out, unsigned char byte) {
  out += '%';
  crypto::AppendHexByte(out, byte, crypto::kHexUpper);
}

void AppendPercentEncoded(std::string& out, std::string_view text, PercentEncoding enc) {
  out.reserve(out.size() + text.size());
  // A long text (a code block) goes by runs of kept bytes, looked up in a
  // table made once; a short one asks byte by byte.
  std::array<bool, 256> kept{};
  const bool table = text.size() >= 256;
  if (table) {
    for (int c = 0; c < 256; ++c) kept[static_cast<std::size_t>(c)] = Kept(static_cast<unsigned char>(c), enc);
  }
  auto keeps = [&](unsigned char c) { return table ? kept[c] : Kept(c, enc); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t from = i;
    while (i < text.size() && keeps(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.substr(from, i - from));
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c == ' ' && enc.space_as_plus) {
      out += '+';
    } else {
      AppendPercentEscape(out, c);
    }
  }
}

std::string PercentEncode(std::string_view text, PercentEncoding enc) {
  std::string out;
  AppendPercentEncoded(out, text, enc);
  return out;
}

global::Result<std::string> PercentDecode(std::string_view text, PercentEncoding enc) {
  std::string out;
  if (const std::size_t bad = Decode(text, enc, false, out); bad != std::string_view::npos) {
    return InvalidEscape(text, bad);
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view text, PercentEncoding enc) {
  std::string out;
  Decode(text, enc, true, out);
  return out;
}

}  // namespace codec
