#pragma once
// Percent-encoding of URL parts and form bodies, and its decoding.
//
//   codec::PercentEncode("a b/c", codec::kPathSegment)   // "a%20b%2Fc"
//   codec::PercentEncode("a b&c", codec::kForm)          // "a+b%26c"
//   codec::PercentEncode("/a b/c", codec::kPath)         // "/a%20b/c"
//   auto raw = codec::PercentDecode("a%2Fb");            // Result: "a/b"
//   auto f = codec::PercentDecode("a+b", codec::kForm);  // Result: "a b"
//
// An encoder leaves the unreserved characters of RFC 3986 (ASCII letters,
// digits and "-._~") and the bytes its form names as they are; every other
// byte becomes "%XX" with upper-case digits. The named forms are strict: a
// value encoded with them reads back the same whatever the other side
// counts as reserved. A caller whose peer fixes another set (a signature
// base string, a header parameter) names it with `keep` rather than
// writing its own loop. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace codec {

struct PercentEncoding {
  /// Bytes written as they are besides the unreserved characters.
  std::string_view keep = {};
  /// application/x-www-form-urlencoded: a space is written as "+", and
  /// decoding reads "+" as a space. Otherwise "+" is an ordinary byte.
  bool space_as_plus = false;
};

/// One path segment: "/", ";", "?" and "#" are all escaped, so the value
/// cannot reach another segment or end the path.
inline constexpr PercentEncoding kPathSegment{};
/// One query name or value: "&", "=", "+" and "#" are all escaped, and a
/// space is "%20".
inline constexpr PercentEncoding kQueryComponent{};
/// A form field name or value: as a query component, but a space is "+".
inline constexpr PercentEncoding kForm{.space_as_plus = true};
/// A whole path whose slashes separate its segments.
inline constexpr PercentEncoding kPath{.keep = "/"};

/// The error of every malformed escape; its text names the escape, as in
/// `invalid URL escape "%zz"`.
extern const global::Error kErrInvalidEscape;

/// True for RFC 3986's unreserved characters.
constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

/// Appends "%XX" for `byte`, upper-case digits.
void AppendPercentEscape(std::string& out, unsigned char byte);

/// The byte that the escape at `text[at]` stands for ("%" and two hex digits
/// in either case), or -1 when no complete escape starts there.
int PercentEscapeAt(std::string_view text, std::size_t at);

/// Appends `text` encoded in form `enc` to `out`.
void AppendPercentEncoded(std::string& out, std::string_view text, PercentEncoding enc);

/// `text` encoded in form `enc`.
std::string PercentEncode(std::string_view text, PercentEncoding enc);

/// The bytes of `text`. Every "%" must begin an escape of two hex digits;
/// otherwise fails with kErrInvalidEscape naming the first bad one. Only
/// `enc.space_as_plus` matters here.
global::Result<std::string> PercentDecode(std::string_view text, PercentEncoding enc = kQueryComponent);

/// As PercentDecode, but a "%" that begins no escape stays as it is: for
/// reading what clients send, where a stray "%" must not cost the request.
/// Never fails.
std::string PercentDecodeLenient(std::string_view text, PercentEncoding enc = kQueryComponent);

}  // namespace codec
