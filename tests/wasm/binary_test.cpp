// The module surface: imports and exports with their function types, and
// binaries that lie about their sizes.
#include <gtest/gtest.h>

#include <string>

#include "testdata.hpp"
#include "wasm/binary.hpp"

namespace {

using wasm::ExternKind;
using wasm::Signature;
using wasm::ValType;

TEST(BinaryTest, ListsImportsAndExportsWithTheirTypes) {
  auto s = wasm::ReadSurface(wasmtest::ModuleBytes("calls"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->imports.size(), 3u);
  EXPECT_EQ(s->imports[0].module, "env");
  EXPECT_EQ(s->imports[0].name, "add64");
  EXPECT_EQ(s->imports[0].signature, (Signature{{ValType::kI64, ValType::kI64}, {ValType::kI64}}));
  EXPECT_EQ(s->imports[2].name, "started");
  EXPECT_EQ(s->imports[2].signature, Signature{});

  auto find = [&](const std::string& name) -> const wasm::Export* {
    for (const auto& e : s->exports) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  ASSERT_NE(find("memory"), nullptr);
  EXPECT_EQ(find("memory")->kind, ExternKind::kMemory);
  // Export indexes count the imported functions first: a reader that forgot
  // them would give "swap" the type of another function.
  ASSERT_NE(find("swap"), nullptr);
  EXPECT_EQ(wasm::SignatureText(find("swap")->signature), "(i32, i64) -> (i64, i32)");
  EXPECT_EQ(wasm::SignatureText(find("scale")->signature), "(f32, f64) -> (f64)");
  EXPECT_EQ(wasm::SignatureText(find("trap")->signature), "() -> ()");
}

TEST(BinaryTest, RefusesBrokenBinaries) {
  const std::string header("\0asm\1\0\0\0", 8);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "(module)"},
      {"version 2", std::string("\0asm\2\0\0\0", 8)},
      {"section longer than the file", header + std::string("\x01\x10\x01\x60", 4)},
      {"type section cut short", header + std::string("\x01\x03\x01\x60\x02", 5)},
      {"export of a function that does not exist", header + std::string("\x07\x05\x01\x01x\x00\x05", 7)},
      {"import of an undeclared type", header + std::string("\x02\x07\x01\x01m\x01" "f\x00\x03", 9)},
      {"endless LEB128", header + std::string("\x01\xff\xff\xff\xff\xff\xff", 7)},
  };
  for (const auto& c : cases) {
    auto s = wasm::ReadSurface(c.bytes);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().Text().rfind("malformed module: ", 0), 0u) << c.what << ": " << s.error().Text();
  }
  // The bare header is a valid empty module.
  EXPECT_TRUE(wasm::ReadSurface(header).ok());
}

}  // namespace
