// WebAssembly binaries from outside (plugin uploads, repository installs):
// wasm::ReadSurface and wasm::CapMemory over the input taken as a module.
//
// Invariants: capping memory changes no import or export (the surface read
// from the capped module is the original's), capping twice gives the bytes
// of capping once, and a capped module parses wherever the original did.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/check.hpp"
#include "wasm/binary.hpp"

namespace {

constexpr std::uint32_t kPages = 16;

std::string Describe(const wasm::Surface& s) {
  std::string out;
  for (const auto& i : s.imports) {
    out += "import " + i.module + "/" + i.name + " " + std::to_string(static_cast<int>(i.kind)) + " " +
           wasm::SignatureText(i.signature) + "\n";
  }
  for (const auto& e : s.exports) {
    out += "export " + e.name + " " + std::to_string(static_cast<int>(e.kind)) + " " +
           wasm::SignatureText(e.signature) + "\n";
    for (auto t : e.signature.params) (void)wasm::TypeName(t);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  auto surface = wasm::ReadSurface(bytes);
  const std::string before = surface.ok() ? Describe(*surface) : std::string();

  auto capped = wasm::CapMemory(bytes, kPages);
  if (!capped.ok()) return 0;
  auto again = wasm::CapMemory(*capped, kPages);
  FUZZ_CHECK(again.ok(), again.ok() ? std::string() : again.error().Text());
  FUZZ_CHECK(*again == *capped, "capping twice changed the module");
  if (surface.ok()) {
    auto after = wasm::ReadSurface(*capped);
    FUZZ_CHECK(after.ok(), after.ok() ? std::string() : after.error().Text());
    FUZZ_CHECK(Describe(*after) == before, before + "\n--\n" + Describe(*after));
  }
  return 0;
}
