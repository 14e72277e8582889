// A plugin upload through the developer API as it arrives: the input is
// "<Content-Type value>\n<body>", read as the upload route reads it (the
// form with the default limits, its "file" part) and the file checked as
// the store checks a module before anything is written (wasm::CheckLimits
// with the runtime's limits).
//
// Invariants: the file's bytes are a run of the body; a module the limits
// check takes is one whose surface reads (the installer reads it later),
// and the limits check gives the same verdict on the same bytes twice.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "wasm/binary.hpp"
#include "web/ctx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const auto [content_type, body] = fuzz::SplitLine(in);
  auto form = web::ParseMultipart(content_type, body);
  if (!form.ok()) return 0;
  const web::FormFile* file = form->File("file");
  if (file == nullptr) return 0;
  FUZZ_CHECK(file->data.size() <= body.size(), std::string(content_type));
  FUZZ_CHECK(body.find(file->data) != std::string_view::npos, file->data);
  const global::Error verdict = wasm::CheckLimits(file->data);
  FUZZ_CHECK(static_cast<bool>(wasm::CheckLimits(file->data)) == static_cast<bool>(verdict), file->data);
  if (verdict) return 0;
  auto surface = wasm::ReadSurface(file->data);
  FUZZ_CHECK(surface.ok(), surface.ok() ? std::string() : surface.error().Text());
  return 0;
}
