#pragma once
// What a WebAssembly binary declares about its surface (function types,
// imports and exports), and the limits a module is held to before V8 sees
// it. V8 checks the rest when it compiles.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace wasm {

/// A value type. `kOther` stands for the types the host does not pass
/// (v128, references).
enum class ValType { kI32, kI64, kF32, kF64, kOther };

/// "i32", "i64", "f32", "f64" or "other".
std::string_view TypeName(ValType t);

struct Signature {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const Signature&) const = default;
};

/// "(i64, i32) -> (i64)".
std::string SignatureText(const Signature& s);

enum class ExternKind { kFunction, kTable, kMemory, kGlobal };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunction;
  Signature signature;  // functions only
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::kFunction;
  Signature signature;  // functions only
};

struct Surface {
  std::vector<Import> imports;
  std::vector<Export> exports;
};

/// Reads the surface of a binary module. Fails on a bad header or a section
/// that does not parse ("malformed module: ...").
global::Result<Surface> ReadSurface(std::string_view bytes);

/// What a module may declare. V8 allocates a module's tables, element
/// segments, globals, export wrappers and the control stack of every nested
/// block itself, partly outside the isolate's heap cap and in pieces whose
/// failure ends the process ("Fatal javascript OOM"), so the module reader
/// holds each of them far below what would hurt. Plugins built by the usual
/// toolchains stay well inside these.
struct Limits {
  /// Entries of one table, declared and grown (table.grow past it gives -1).
  std::uint32_t table_entries = 100'000;
  std::uint32_t tables = 8;
  /// Entries of all element segments together, and the segments.
  std::uint32_t element_entries = 100'000;
  std::uint32_t element_segments = 10'000;
  std::uint32_t globals = 10'000;
  std::uint32_t data_segments = 10'000;
  std::uint32_t types = 10'000;
  std::uint32_t imports = 10'000;
  std::uint32_t exports = 10'000;
  std::uint32_t functions = 100'000;
  /// Bytes of one import's or export's name.
  std::uint32_t name_bytes = 1'024;
  /// Locals one function body declares, and its size in bytes.
  std::uint32_t function_locals = 5'000;
  std::uint32_t function_body_bytes = 1u << 20;
  /// Blocks, loops, ifs and trys open at once inside one function body.
  std::uint32_t nesting_depth = 1'000;
};

/// The limits every module is held to.
inline constexpr Limits kDefaultLimits{};

/// Checks `bytes` against `limits`, reading every section and every
/// instruction of the function bodies. Fails with "module exceeds a limit:
/// <what> (<n> > <cap>)" or, for bytes that do not parse, "malformed module:
/// <where>".
global::Error CheckLimits(std::string_view bytes, const Limits& limits = kDefaultLimits);

/// CheckLimits, then CapMemory, then every table the module defines
/// limited to `limits.table_entries` entries the same way (a missing or
/// larger maximum becomes the cap; a table that starts above it is refused).
/// What the runtime compiles.
global::Result<std::string> Confine(std::string_view bytes, std::uint32_t max_pages,
                                    const Limits& limits = kDefaultLimits);

/// `bytes` with every memory the module defines limited to `max_pages`
/// pages of 64 KiB: a missing or larger maximum becomes `max_pages`, so
/// memory.grow beyond it returns -1 inside the module. Fails when a memory
/// starts larger than the cap or is shared ("malformed module: ..." for a
/// section that does not parse).
global::Result<std::string> CapMemory(std::string_view bytes, std::uint32_t max_pages);

}  // namespace wasm
