#pragma once
// What a request has to pass before the server spends more on it: the
// framing of its body. Free of Beast and Asio so tests reach each piece on
// its own.

#include <string_view>
#include <vector>

namespace web::internal {

/// How a request's body is framed, judged from its Transfer-Encoding values
/// (every field in order), whether it has a Content-Length and its version.
enum class Framing {
  kFine,           // no Transfer-Encoding, or exactly "chunked" alone
  kMalformed,      // 400: the last coding is not chunked, chunked twice,
                   // Transfer-Encoding beside Content-Length or in HTTP/1.0
  kUnknownCoding,  // 501: a coding other than chunked in front of chunked
};
Framing JudgeFraming(const std::vector<std::string_view>& transfer_encodings, bool has_content_length,
                     unsigned version);

}  // namespace web::internal
