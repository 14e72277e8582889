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

namespace {

TEST(BinaryTest, CapMemoryRewritesOnlyTheLimits) {
  const std::string header("\0asm\1\0\0\0", 8);
  // One memory: flags, min[, max].
  auto memory = [&](std::string limits) {
    return header + "\x05" + static_cast<char>(limits.size() + 1) + "\x01" + limits;
  };
  struct Case {
    const char* what;
    std::string in;
    std::uint32_t cap;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"no maximum gets the cap", memory(std::string("\x00\x01", 2)), 300, memory(std::string("\x01\x01\xac\x02", 4))},
      {"a larger maximum shrinks", memory(std::string("\x01\x01\x10", 3)), 4, memory(std::string("\x01\x01\x04", 3))},
      {"a smaller maximum stays", memory(std::string("\x01\x01\x02", 3)), 10, memory(std::string("\x01\x01\x02", 3))},
      {"a start above the cap", memory(std::string("\x00\x05", 2)), 4, ""},
      {"a shared memory", memory(std::string("\x03\x01\x02", 3)), 10, ""},
      {"no memory at all", header, 1, header},
  };
  for (const auto& c : cases) {
    auto out = wasm::CapMemory(c.in, c.cap);
    if (c.want.empty()) {
      EXPECT_FALSE(out.ok()) << c.what;
    } else {
      ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().Text();
      EXPECT_EQ(*out, c.want) << c.what;
    }
  }
}

}  // namespace
