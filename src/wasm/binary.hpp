#pragma once
// What a WebAssembly binary declares about its surface: function types,
// imports and exports. V8 checks the rest when it compiles; this reader only
// looks at the type, import, function and export sections.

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

/// `bytes` with every memory the module defines limited to `max_pages`
/// pages of 64 KiB: a missing or larger maximum becomes `max_pages`, so
/// memory.grow beyond it returns -1 inside the module. Fails when a memory
/// starts larger than the cap or is shared ("malformed module: ..." for a
/// section that does not parse).
global::Result<std::string> CapMemory(std::string_view bytes, std::uint32_t max_pages);

}  // namespace wasm
