#pragma once
// The Content-Disposition value of a download, in the form every browser
// reads the same (RFC 6266 with the RFC 8187/5987 extended parameter):
//
//   codec::AttachmentDisposition("Bericht März.csv")
//   // attachment; filename="Bericht M_rz.csv"; filename*=UTF-8''Bericht%20M%C3%A4rz.csv
//
// Pure, safe from any thread.

#include <string>
#include <string_view>

namespace codec {

/// "attachment" with the file name `name` twice: `filename` holds a quoted
/// ASCII stand-in for clients that know only that parameter (each non-ASCII
/// character, control byte, quote, backslash, slash and "%" replaced by
/// "_"), `filename*` the name's bytes as UTF-8, percent-encoded outside
/// RFC 5987's attr-char. Whatever `name` holds, the value stays one header
/// line with no parameter of its own. An empty name gives "attachment".
std::string AttachmentDisposition(std::string_view name);

}  // namespace codec
