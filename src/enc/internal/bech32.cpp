#include "enc/internal/bech32.hpp"

#include <array>

#include "global/format.hpp"

namespace enc::internal {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t Polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::array<std::uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                         0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[static_cast<std::size_t>(i)];
    }
  }
  return chk;
}

std::vector<std::uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Regroups bits; `pad` adds zero bits to fill the last group when encoding.
global::Result<std::vector<std::uint8_t>> ConvertBits(std::span<const std::uint8_t> data, int from, int to,
                                                      bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t max = (1u << to) - 1;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * static_cast<std::size_t>(from) / static_cast<std::size_t>(to) + 1);
  for (std::uint8_t v : data) {
    if ((v >> from) != 0) return global::Error::New("invalid data range");
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & max));
    }
    acc &= (1u << bits) - 1;
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & max));
  } else if (bits >= from) {
    return global::Error::New("illegal zero padding");
  } else if (acc != 0) {
    return global::Error::New("non-zero padding");
  }
  return out;
}

global::Error CheckHrp(std::string_view hrp) {
  if (hrp.empty()) return global::Error::New("invalid human-readable part length");
  for (std::size_t i = 0; i < hrp.size(); ++i) {
    const auto u = static_cast<unsigned char>(hrp[i]);
    // The position only: the text may be a secret key.
    if (u < 33 || u > 126) return global::Errorf("invalid character human-readable part: s[%d]", i);
  }
  return {};
}

}  // namespace

global::Result<std::string> Bech32Encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  if (global::Error err = CheckHrp(hrp)) return err;
  const std::string lower_hrp = LowerText(hrp);
  auto values = ConvertBits(data, 8, 5, true);
  if (!values.ok()) return values.error();
  std::vector<std::uint8_t> check = HrpExpand(lower_hrp);
  check.insert(check.end(), values->begin(), values->end());
  check.insert(check.end(), 6, 0);
  const std::uint32_t mod = Polymod(check) ^ 1;
  std::string out = lower_hrp;
  out += '1';
  for (std::uint8_t v : *values) out += kCharset[v];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

global::Result<Bech32Data> Bech32Decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return global::Error::New("mixed case");
  const std::size_t pos = text.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) {
    return global::Error::New("separator '1' at invalid position");
  }
  const std::string_view hrp = text.substr(0, pos);
  if (global::Error err = CheckHrp(hrp)) return err;
  std::vector<std::uint8_t> values;
  values.reserve(text.size() - pos - 1);
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const std::size_t d = kCharset.find(Lower(text[i]));
    if (d == std::string_view::npos) return global::Errorf("invalid character data part: s[%d]", i);
    values.push_back(static_cast<std::uint8_t>(d));
  }
  std::vector<std::uint8_t> check = HrpExpand(LowerText(hrp));
  check.insert(check.end(), values.begin(), values.end());
  if (Polymod(check) != 1) return global::Error::New("invalid checksum");
  auto bytes = ConvertBits(std::span(values).first(values.size() - 6), 5, 8, false);
  if (!bytes.ok()) return bytes.error();
  return Bech32Data{std::string(hrp), std::move(*bytes)};
}

}  // namespace enc::internal
