// Uploaded files' types and names (profile pictures, the sign-in logo):
// files::SniffMIME over the first bytes of the input and files::SafeExtension
// over the input taken as a file name.
//
// Invariants: a sniffed type is "type/subtype" in printable ASCII and the
// same bytes sniff the same twice; a kept extension is a dot and 1 to 16
// letters and digits that ends the name.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/filetype.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const std::string_view head = in.substr(0, files::kSniffBytes);
  auto mime = files::SniffMIME(head);
  FUZZ_CHECK(mime.ok(), mime.ok() ? std::string() : mime.error().Text());
  FUZZ_CHECK(mime->find('/') != std::string::npos, *mime);
  for (unsigned char c : *mime) FUZZ_CHECK(c > 0x20 && c < 0x7f, *mime);
  auto again = files::SniffMIME(head);
  FUZZ_CHECK(again.ok() && *again == *mime, *mime);

  const std::string ext = files::SafeExtension(in);
  if (!ext.empty()) {
    FUZZ_CHECK(ext.size() >= 2 && ext.size() <= 17 && ext[0] == '.', ext);
    for (std::size_t i = 1; i < ext.size(); ++i) {
      FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(ext[i])) != 0, ext);
    }
    FUZZ_CHECK(in.ends_with(ext), ext);
  }
  return 0;
}
