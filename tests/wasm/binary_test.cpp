// The module surface: imports and exports with their function types, and
// binaries that lie about their sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testdata.hpp"
#include "wasm/binary.hpp"
#include "wasm/runtime.hpp"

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

namespace {

using wasmtest::Assemble;
using wasmtest::Repeat;

// Modules that would make V8 allocate past what an instance may have are
// refused before V8 sees them, each with the limit it broke; modules just
// inside every limit pass.
TEST(BinaryLimitsTest, HostileModulesAreRefusedWithTheLimitTheyBreak) {
  const wasm::Limits& l = wasm::kDefaultLimits;
  struct Case {
    std::string name;
    std::string wat;
    std::string want;  // the error's text; empty: accepted
  };
  const std::string f = "(func $f)";
  const std::vector<Case> cases = {
      {"a huge table declared", "(module (table 10000000 funcref))",
       "table of 10000000 entries exceeds the cap of 100000 entries"},
      {"a table at the cap", "(module (table 100000 funcref))", ""},
      {"more tables than allowed", "(module " + Repeat("(table 1 funcref)", l.tables + 1) + ")",
       "module exceeds a limit: tables (9 > 8)"},
      {"a huge element segment", "(module " + f + " (elem declare func " + Repeat("$f ", l.element_entries + 1) + "))",
       "module exceeds a limit: entries of element segments (100001 > 100000)"},
      {"element entries add up across segments",
       "(module " + f + Repeat("(elem declare func " + Repeat("$f ", 1000) + ")", 101) + ")",
       "module exceeds a limit: entries of element segments (101000 > 100000)"},
      {"many element segments", "(module " + f + Repeat("(elem declare func $f)", l.element_segments + 1) + ")",
       "module exceeds a limit: element segments (10001 > 10000)"},
      {"many globals", "(module " + Repeat("(global i64 (i64.const 0))", l.globals + 1) + ")",
       "module exceeds a limit: globals (10001 > 10000)"},
      {"many data segments", "(module (memory 1) " + Repeat("(data (i32.const 0) \"x\")", l.data_segments + 1) + ")",
       "module exceeds a limit: data segments (10001 > 10000)"},
      {"many exports", [&] {
         std::string w = "(module " + f;
         for (std::uint32_t i = 0; i <= l.exports; ++i) w += "(export \"e" + std::to_string(i) + "\" (func $f))";
         return w + ")";
       }(),
       "module exceeds a limit: exports (10001 > 10000)"},
      {"a long export name", "(module " + f + "(export \"" + std::string(l.name_bytes + 1, 'n') + "\" (func $f)))",
       "module exceeds a limit: bytes of an export name (1025 > 1024)"},
      {"many functions", "(module " + Repeat("(func)", l.functions + 1) + ")",
       "module exceeds a limit: functions (100001 > 100000)"},
      {"many locals", "(module (func (local " + Repeat("i32 ", l.function_locals + 1) + ")))",
       "module exceeds a limit: locals of one function (5001 > 5000)"},
      {"locals add up across their groups",
       "(module (func (local " + Repeat("i32 ", 3000) + Repeat("f64 ", 3000) + ")))",
       "module exceeds a limit: locals of one function (6000 > 5000)"},
      {"deep nesting", "(module (func " + Repeat("(block ", l.nesting_depth + 1) + Repeat(")", l.nesting_depth + 1) + "))",
       "module exceeds a limit: blocks nested in one function (1001 > 1000)"},
      {"nesting of loops and ifs counts the same",
       "(module (func " + Repeat("(loop (i32.const 1) (if (then ", 501) + Repeat(")))", 501) + "))",
       "module exceeds a limit: blocks nested in one function (1001 > 1000)"},
      {"nesting at the limit", "(module (func " + Repeat("(block ", l.nesting_depth) + Repeat(")", l.nesting_depth) + "))",
       ""},
      {"a huge function body", "(module (func " + Repeat("nop ", l.function_body_bytes) + "))",
       "module exceeds a limit: bytes of one function body (1048578 > 1048576)"},
      // Immediates that hold the bytes of block, loop, if and end must not
      // count as nesting.
      {"every kind of instruction",
       R"((module
            (type $t (func (param i32) (result i32)))
            (memory 1) (table $tab 2 funcref) (global $g (mut i32) (i32.const 2))
            (data $d "\02\03\04\0b") (elem $e func $id)
            (func $id (type $t) (local.get 0))
            (func (export "all") (param i32) (result i32) (local i64 f32 f64 v128)
              (block (result i32)
                (loop (result i32)
                  (if (result i32) (i32.const 0x0b02)
                    (then (i64.const 0x0b0b0b0b03) (drop) (f32.const 2.5) (drop) (f64.const 11.0) (drop)
                          (local.get 0))
                    (else (i32.const 3)))))
              (br_table 0 0 0 (i32.const 2))
              (i32.load offset=11 align=1 (i32.const 2)) (drop)
              (i32.trunc_sat_f32_s (f32.const 1)) (drop)
              (i32.extend8_s (i32.const 4)) (drop)
              (memory.init $d (i32.const 0) (i32.const 0) (i32.const 1)) (data.drop $d)
              (memory.copy (i32.const 0) (i32.const 1) (i32.const 1))
              (memory.fill (i32.const 0) (i32.const 11) (i32.const 1))
              (table.init $tab $e (i32.const 0) (i32.const 0) (i32.const 1)) (elem.drop $e)
              (drop (table.grow $tab (ref.null func) (i32.const 1)))
              (drop (table.size $tab)) (drop (ref.is_null (ref.func $id)))
              (local.set 4 (v128.const i32x4 0x0b0b0b0b 2 3 4))
              (drop (i32x4.extract_lane 3 (local.get 4)))
              (drop (i8x16.shuffle 11 11 11 11 2 2 2 2 3 3 3 3 4 4 4 4 (local.get 4) (local.get 4)))
              (local.set 4 (v128.load32_lane offset=11 2 (i32.const 0) (local.get 4)))
              (global.set $g (select (i32.const 11) (global.get $g) (local.get 0)))
              (drop (call_indirect $tab (type $t) (i32.const 11) (i32.const 0)))
              (drop (memory.grow (i32.const 0)))
              (drop (i32.const 11))))
       )",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Assemble(c.wat);
    ASSERT_FALSE(bytes.empty());
    auto out = wasm::Confine(bytes, wasm::kDefaultMaxMemoryPages);
    if (c.want.empty()) {
      EXPECT_TRUE(out.ok()) << out.error().Text();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().Text(), c.want);
    }
  }
}

TEST(BinaryLimitsTest, TablesGetTheCapAsTheirMaximum) {
  const std::string no_max = Assemble("(module (table 3 funcref))");
  const std::string big_max = Assemble("(module (table 3 10000000 externref))");
  const std::string small_max = Assemble("(module (table 3 7 funcref))");
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the table section written
  };
  const Case cases[] = {
      {"no maximum", no_max, std::string("\x04\x07\x01\x70\x01\x03\xa0\x8d\x06", 9)},
      {"a larger maximum", big_max, std::string("\x04\x07\x01\x6f\x01\x03\xa0\x8d\x06", 9)},
      {"a smaller maximum stays", small_max, std::string("\x04\x05\x01\x70\x01\x03\x07", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = wasm::Confine(c.in, wasm::kDefaultMaxMemoryPages);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out->substr(8), c.want);
  }
}

TEST(BinaryLimitsTest, CutOrUnknownCodeIsMalformed) {
  const std::string whole = Assemble("(module (func (export \"f\") (result i32) (block (result i32) (i32.const 7))))");
  EXPECT_FALSE(wasm::CheckLimits(whole));
  const std::string head = std::string("\0asm\1\0\0\0", 8) + std::string("\x01\x04\x01\x60\x00\x00\x03\x02\x01\x00", 10);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cut inside the last section", whole.substr(0, whole.size() - 3), "malformed module: section runs past the end"},
      {"cut after the section's id", whole.substr(0, 9), "malformed module: section runs past the end"},
      {"a body without its end", head + std::string("\x0a\x04\x01\x02\x00\x01", 6),
       "malformed module: function body runs past its end"},
      {"an unknown instruction", head + std::string("\x0a\x05\x01\x03\x00\xff\x0b", 7),
       "malformed module: unknown or cut instruction 0xff in a function body"},
      {"an immediate cut by the body's end", head + std::string("\x0a\x05\x01\x03\x00\x41\x80", 7),
       "malformed module: unknown or cut instruction 0x41 in a function body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = wasm::CheckLimits(c.bytes);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
