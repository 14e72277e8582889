#pragma once
// What of a request reaches the request log: the pure functions that take
// secrets out of header values and bodies before an entry is written.
//
// Three rules, applied in this order:
//   1. Routes that exist to hand out or take in credentials (sign-up and
//      sign-in, the second factor, password changes, key creation) never
//      have a body written: their secrets sit in members whose names say
//      nothing ("recoveryCodes", a plain array of codes, an otpauth URL).
//   2. A settings entry {"key", "value", "appId"} whose setting is sealed
//      at rest has its value masked, whatever the key is called.
//   3. Members with secret-looking names are masked at any depth, and every
//      URL anywhere in a text has the values of its secret query
//      parameters and any user-info password masked.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace requestlog::internal {

/// ASCII letters compared without regard to case (header names, media
/// types).
bool EqualFold(std::string_view a, std::string_view b);

/// True when the bodies of requests to `path` (without query) are never
/// written.
bool BodyWithheld(std::string_view path);

/// The text written in place of a withheld body.
inline constexpr std::string_view kWithheldBody = "[withheld: this route carries credentials]";

/// Decides whether the setting with full key `<app ID>.<key>` is sealed.
using SealedSetting = std::function<bool(std::string_view full_key)>;

/// `text` with every URL in it ("scheme://...") passed through the
/// outbound client's URL redaction.
std::string RedactURLs(std::string_view text);

/// A header value as it goes into the file: credential headers masked as a
/// whole, URLs in any other value redacted.
std::string SafeHeaderValue(std::string_view name, std::string_view value);

/// A body as it goes into the file (rules above); `content_type` decides
/// between form and JSON handling, any other text only has its URLs
/// redacted.
std::string SafeBody(std::string_view path, std::string_view content_type, std::string_view body,
                     const SealedSetting& sealed);

/// The most bytes of one body that an entry holds.
inline constexpr std::size_t kMaxLoggedBody = 4096;

/// Whether a body is written at all: not a multipart body (file parts), not
/// a body whose media type is not text, nor one that holds a NUL byte or is
/// not UTF-8.
bool TextBody(std::string_view content_type, std::string_view body);

/// A body as an entry holds it: a multipart or binary body by its size
/// alone ("[not logged: binary body, 2048 bytes]"); text through SafeBody
/// (masked whole, then cut), at most `cap` bytes of it cut on a character
/// boundary and followed by "[cut: 4096 of 10000 bytes logged]".
std::string LoggedBody(std::string_view path, std::string_view content_type, std::string_view body,
                       const SealedSetting& sealed, std::size_t cap = kMaxLoggedBody);

/// What LoggedBody writes for a body that TextBody refuses, from its size
/// alone.
std::string UnloggedBody(std::string_view path, std::string_view content_type, std::size_t size);

}  // namespace requestlog::internal
