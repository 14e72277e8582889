#include "wasm/binary.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "crypto/hex.hpp"
#include "global/format.hpp"

namespace wasm {
namespace {

// Reads one section's or the whole module's bytes; every read is checked
// against the end, so a cut or lying binary ends in an error.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Done() const { return pos_ >= b_.size(); }
  std::size_t Pos() const { return pos_; }

  bool Byte(std::uint8_t& out) {
    if (pos_ >= b_.size()) return false;
    out = static_cast<std::uint8_t>(b_[pos_++]);
    return true;
  }
  bool U32(std::uint32_t& out) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      std::uint8_t byte = 0;
      if (!Byte(byte)) return false;
      v |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) {
        if (v > 0xffffffffu) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
      }
    }
    return false;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    if (n > b_.size() - pos_) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Name(std::string& out) {
    std::uint32_t n = 0;
    std::string_view s;
    if (!U32(n) || !Bytes(n, s)) return false;
    out.assign(s);
    return true;
  }
  // Any LEB128 number of up to 64 bits, signed or not, without its value.
  bool SkipLeb() {
    for (int i = 0; i < 10; ++i) {
      std::uint8_t byte = 0;
      if (!Byte(byte)) return false;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool Skip(std::size_t n) {
    std::string_view ignored;
    return Bytes(n, ignored);
  }
  bool Limits() {
    std::uint8_t flags = 0;
    std::uint32_t v = 0;
    if (!Byte(flags) || !U32(v)) return false;
    if (flags & 1) return U32(v);
    return true;
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

ValType ToType(std::uint8_t code) {
  switch (code) {
    case 0x7f: return ValType::kI32;
    case 0x7e: return ValType::kI64;
    case 0x7d: return ValType::kF32;
    case 0x7c: return ValType::kF64;
    default: return ValType::kOther;
  }
}

bool Types(Reader& r, std::vector<ValType>& out) {
  std::uint32_t n = 0;
  if (!r.U32(n)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t code = 0;
    if (!r.Byte(code)) return false;
    out.push_back(ToType(code));
  }
  return true;
}

global::Error Malformed(std::string_view what) { return global::Errorf("malformed module: %s", what); }

}  // namespace

std::string_view TypeName(ValType t) {
  switch (t) {
    case ValType::kI32: return "i32";
    case ValType::kI64: return "i64";
    case ValType::kF32: return "f32";
    case ValType::kF64: return "f64";
    case ValType::kOther: break;
  }
  return "other";
}

std::string SignatureText(const Signature& s) {
  auto list = [](const std::vector<ValType>& ts) {
    std::string out = "(";
    for (std::size_t i = 0; i < ts.size(); ++i) {
      if (i > 0) out += ", ";
      out += TypeName(ts[i]);
    }
    return out + ")";
  };
  return list(s.params) + " -> " + list(s.results);
}

global::Result<Surface> ReadSurface(std::string_view bytes) {
  static constexpr char kMagic[] = {'\0', 'a', 's', 'm', 1, 0, 0, 0};
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return Malformed("not a WebAssembly version 1 binary");
  }
  Reader top(bytes.substr(sizeof kMagic));
  std::vector<Signature> types;
  std::vector<std::uint32_t> func_types;  // type index of every function, imported ones first
  struct RawExport {
    std::string name;
    std::uint8_t kind;
    std::uint32_t index;
  };
  std::vector<RawExport> raw_exports;
  Surface out;

  while (!top.Done()) {
    std::uint8_t id = 0;
    std::uint32_t size = 0;
    std::string_view body;
    if (!top.Byte(id) || !top.U32(size) || !top.Bytes(size, body)) return Malformed("section runs past the end");
    Reader r(body);
    std::uint32_t count = 0;
    switch (id) {
      case 1:  // types
        if (!r.U32(count)) return Malformed("type section");
        for (std::uint32_t i = 0; i < count; ++i) {
          std::uint8_t form = 0;
          Signature s;
          if (!r.Byte(form) || form != 0x60 || !Types(r, s.params) || !Types(r, s.results)) {
            return Malformed("type section");
          }
          types.push_back(std::move(s));
        }
        break;
      case 2:  // imports
        if (!r.U32(count)) return Malformed("import section");
        for (std::uint32_t i = 0; i < count; ++i) {
          Import im;
          std::uint8_t kind = 0;
          if (!r.Name(im.module) || !r.Name(im.name) || !r.Byte(kind)) return Malformed("import section");
          bool ok = true;
          std::uint8_t b = 0;
          std::uint32_t idx = 0;
          switch (kind) {
            case 0:
              im.kind = ExternKind::kFunction;
              ok = r.U32(idx) && idx < types.size();
              if (ok) {
                im.signature = types[idx];
                func_types.push_back(idx);
              }
              break;
            case 1:
              im.kind = ExternKind::kTable;
              ok = r.Byte(b) && r.Limits();
              break;
            case 2:
              im.kind = ExternKind::kMemory;
              ok = r.Limits();
              break;
            case 3:
              im.kind = ExternKind::kGlobal;
              ok = r.Byte(b) && r.Byte(b);
              break;
            default:
              ok = false;
          }
          if (!ok) return Malformed("import section");
          out.imports.push_back(std::move(im));
        }
        break;
      case 3:  // functions
        if (!r.U32(count)) return Malformed("function section");
        for (std::uint32_t i = 0; i < count; ++i) {
          std::uint32_t idx = 0;
          if (!r.U32(idx) || idx >= types.size()) return Malformed("function section");
          func_types.push_back(idx);
        }
        break;
      case 7:  // exports
        if (!r.U32(count)) return Malformed("export section");
        for (std::uint32_t i = 0; i < count; ++i) {
          RawExport e;
          if (!r.Name(e.name) || !r.Byte(e.kind) || !r.U32(e.index) || e.kind > 3) {
            return Malformed("export section");
          }
          raw_exports.push_back(std::move(e));
        }
        break;
      default:
        break;
    }
  }

  for (auto& e : raw_exports) {
    Export ex{.name = std::move(e.name), .kind = static_cast<ExternKind>(e.kind)};
    if (ex.kind == ExternKind::kFunction) {
      if (e.index >= func_types.size()) return Malformed("export of an unknown function");
      ex.signature = types[func_types[e.index]];
    }
    out.exports.push_back(std::move(ex));
  }
  return out;
}

namespace {

global::Error Exceeds(std::string_view what, std::uint64_t n, std::uint64_t cap) {
  return global::Errorf("module exceeds a limit: %s (%d > %d)", what, n, cap);
}

// Checks `n` against `cap`, for the caller's early return.
#define TERMINAL_WASM_CAP(what, n, cap) \
  if (std::uint64_t{n} > std::uint64_t{cap}) return Exceeds(what, n, cap)

// Skips the immediates of the instruction `op` (its opcode already read)
// and keeps the count of open blocks. False for bytes that do not parse or
// an opcode outside the instruction sets V8 runs.
bool SkipInstruction(Reader& r, std::uint8_t op, std::uint32_t& depth, std::uint32_t& max_depth) {
  std::uint32_t n = 0;
  switch (op) {
    case 0x02: case 0x03: case 0x04: case 0x06:  // block, loop, if, try: a block type
      ++depth;
      max_depth = std::max(max_depth, depth);
      return r.SkipLeb();
    case 0x0b:  // end
      if (depth > 0) --depth;
      return true;
    case 0x18:  // delegate ends its try
      if (depth > 0) --depth;
      return r.SkipLeb();
    case 0x00: case 0x01: case 0x05: case 0x0f: case 0x19: case 0x1a: case 0x1b: case 0xd1:
      return true;
    case 0x07: case 0x08: case 0x09: case 0x0c: case 0x0d: case 0x10: case 0x12:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x3f: case 0x40: case 0x41: case 0x42: case 0xd2:
      return r.SkipLeb();
    case 0x0e:  // br_table: the targets and the default
      if (!r.U32(n)) return false;
      for (std::uint64_t i = 0; i <= n; ++i) {
        if (!r.SkipLeb()) return false;
      }
      return true;
    case 0x11: case 0x13:  // call_indirect, return_call_indirect
      return r.SkipLeb() && r.SkipLeb();
    case 0x1c:  // select with types
      return r.U32(n) && r.Skip(n);
    case 0x43: return r.Skip(4);
    case 0x44: return r.Skip(8);
    case 0xd0: return r.Skip(1);
    case 0xfc:  // saturating truncation, bulk memory, tables
      if (!r.U32(n)) return false;
      if (n <= 7) return true;
      switch (n) {
        case 8: return r.SkipLeb() && r.Skip(1);
        case 9: case 13: case 15: case 16: case 17: return r.SkipLeb();
        case 10: return r.Skip(2);
        case 11: return r.Skip(1);
        case 12: case 14: return r.SkipLeb() && r.SkipLeb();
        default: return false;
      }
    case 0xfd:  // SIMD
      if (!r.U32(n)) return false;
      if (n <= 11 || n == 92 || n == 93) return r.SkipLeb() && r.SkipLeb();
      if (n == 12 || n == 13) return r.Skip(16);
      if (n >= 21 && n <= 34) return r.Skip(1);
      if (n >= 84 && n <= 91) return r.SkipLeb() && r.SkipLeb() && r.Skip(1);
      return n <= 0x1ff;
    case 0xfe:  // atomics
      if (!r.U32(n)) return false;
      if (n == 3) return r.Skip(1);
      return n <= 0x4e && r.SkipLeb() && r.SkipLeb();
    default:
      // Loads and stores take a memory argument; the numeric operators
      // (sign extension included) take nothing.
      if (op >= 0x28 && op <= 0x3e) return r.SkipLeb() && r.SkipLeb();
      return op >= 0x45 && op <= 0xc4;
  }
}

// A constant expression (an offset, an element) up to its end.
bool SkipExpression(Reader& r) {
  std::uint32_t depth = 0, max_depth = 0;
  for (;;) {
    std::uint8_t op = 0;
    if (!r.Byte(op)) return false;
    if (op == 0x0b && depth == 0) return true;
    if (!SkipInstruction(r, op, depth, max_depth)) return false;
    if (max_depth > 0) return false;
  }
}

global::Error CheckBody(std::string_view body, const Limits& limits) {
  Reader r(body);
  std::uint32_t groups = 0;
  if (!r.U32(groups)) return Malformed("code section");
  std::uint64_t locals = 0;
  for (std::uint32_t i = 0; i < groups; ++i) {
    std::uint32_t n = 0;
    std::uint8_t type = 0;
    if (!r.U32(n) || !r.Byte(type)) return Malformed("code section");
    locals += n;
    TERMINAL_WASM_CAP("locals of one function", locals, limits.function_locals);
  }
  // The body itself is the outermost block.
  std::uint32_t depth = 1, max_depth = 1;
  while (depth > 0) {
    std::uint8_t op = 0;
    if (!r.Byte(op)) return Malformed("function body runs past its end");
    if (!SkipInstruction(r, op, depth, max_depth)) {
      const std::string hex = crypto::HexEncode(std::string(1, static_cast<char>(op)));
      return global::Errorf("malformed module: unknown or cut instruction 0x%s in a function body", hex);
    }
    TERMINAL_WASM_CAP("blocks nested in one function", max_depth - 1, limits.nesting_depth);
  }
  return {};
}

global::Error CheckSection(std::uint8_t id, std::string_view body, const Limits& limits, std::uint32_t& functions,
                           std::uint32_t& tables) {
  Reader r(body);
  std::uint32_t count = 0;
  if (id == 0 || id > 13) return {};  // custom sections and ones V8 refuses itself
  if (!r.U32(count)) return Malformed("section count");
  switch (id) {
    case 1: TERMINAL_WASM_CAP("types", count, limits.types); break;
    case 2: {
      TERMINAL_WASM_CAP("imports", count, limits.imports);
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        std::uint8_t kind = 0, b = 0;
        for (int part = 0; part < 2; ++part) {
          if (!r.U32(len) || !r.Skip(len)) return Malformed("import section");
          TERMINAL_WASM_CAP("bytes of an import name", len, limits.name_bytes);
        }
        if (!r.Byte(kind)) return Malformed("import section");
        bool ok = true;
        switch (kind) {
          case 0: ok = r.SkipLeb(); ++functions; break;
          case 1: {
            std::uint8_t flags = 0;
            std::uint32_t min = 0;
            ok = r.Byte(b) && r.Byte(flags) && r.U32(min) && (!(flags & 1) || r.SkipLeb());
            if (ok) TERMINAL_WASM_CAP("entries of a table", min, limits.table_entries);
            ++tables;
            break;
          }
          case 2: ok = r.Limits(); break;
          case 3: ok = r.Byte(b) && r.Byte(b); break;
          case 4: ok = r.Byte(b) && r.SkipLeb(); break;  // a tag
          default: ok = false;
        }
        if (!ok) return Malformed("import section");
      }
      break;
    }
    case 3:
      functions += count;
      TERMINAL_WASM_CAP("functions", functions, limits.functions);
      break;
    case 4:
      tables += count;
      TERMINAL_WASM_CAP("tables", tables, limits.tables);
      break;
    case 6: TERMINAL_WASM_CAP("globals", count, limits.globals); break;
    case 7: {
      TERMINAL_WASM_CAP("exports", count, limits.exports);
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        std::uint8_t kind = 0;
        if (!r.U32(len) || !r.Skip(len) || !r.Byte(kind) || !r.SkipLeb()) return Malformed("export section");
        TERMINAL_WASM_CAP("bytes of an export name", len, limits.name_bytes);
      }
      break;
    }
    case 9: {
      TERMINAL_WASM_CAP("element segments", count, limits.element_segments);
      std::uint64_t entries = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t flags = 0, n = 0;
        if (!r.U32(flags) || flags > 7) return Malformed("element section");
        if ((flags & 3) == 2 && !r.SkipLeb()) return Malformed("element section");  // a table index
        if ((flags & 1) == 0 && !SkipExpression(r)) return Malformed("element section");  // an offset
        if ((flags & 3) != 0 && !r.Skip(1)) return Malformed("element section");  // element kind or type
        if (!r.U32(n)) return Malformed("element section");
        entries += n;
        TERMINAL_WASM_CAP("entries of element segments", entries, limits.element_entries);
        for (std::uint32_t j = 0; j < n; ++j) {
          if (!((flags & 4) ? SkipExpression(r) : r.SkipLeb())) return Malformed("element section");
        }
      }
      break;
    }
    case 10:
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t size = 0;
        std::string_view fn;
        if (!r.U32(size)) return Malformed("code section");
        TERMINAL_WASM_CAP("bytes of one function body", size, limits.function_body_bytes);
        if (!r.Bytes(size, fn)) return Malformed("code section");
        if (auto err = CheckBody(fn, limits)) return err;
      }
      break;
    case 11: case 12: TERMINAL_WASM_CAP("data segments", count, limits.data_segments); break;
    default: break;
  }
  return {};
}

#undef TERMINAL_WASM_CAP

void PutU32(std::string& out, std::uint32_t v) {
  do {
    std::uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v != 0);
}

}  // namespace

namespace {

// Caps the limits of every memory (section 5) at `max_pages` and, when
// `table_entries` is given, of every table (section 4) at it.
global::Result<std::string> RewriteLimits(std::string_view bytes, std::uint32_t max_pages,
                                          std::optional<std::uint32_t> table_entries) {
  static constexpr std::size_t kHeader = 8;
  if (auto surface = ReadSurface(bytes); !surface.ok()) return surface.error();
  std::string out(bytes.substr(0, kHeader));
  Reader top(bytes.substr(kHeader));
  while (!top.Done()) {
    const std::size_t start = top.Pos();
    std::uint8_t id = 0;
    std::uint32_t size = 0;
    std::string_view body;
    if (!top.Byte(id) || !top.U32(size) || !top.Bytes(size, body)) return Malformed("section runs past the end");
    if (id != 5 && !(id == 4 && table_entries)) {
      out.append(bytes.substr(kHeader + start, top.Pos() - start));
      continue;
    }
    const bool table = id == 4;
    const std::uint32_t cap = table ? *table_entries : max_pages;
    const char* what = table ? "table section" : "memory section";
    Reader r(body);
    std::uint32_t count = 0;
    if (!r.U32(count)) return Malformed(what);
    std::string section;
    PutU32(section, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t type = 0, flags = 0;
      std::uint32_t min = 0, max = cap;
      if (table && !r.Byte(type)) return Malformed(what);
      if (!r.Byte(flags) || !r.U32(min) || ((flags & 1) && !r.U32(max))) return Malformed(what);
      if (flags > 1) {
        return global::Error::New(table ? "64-bit tables are not supported"
                                        : "shared or 64-bit memories are not supported");
      }
      if (min > cap) {
        if (table) {
          return global::Errorf("table of %d entries exceeds the cap of %d entries", static_cast<std::uint64_t>(min),
                                static_cast<std::uint64_t>(cap));
        }
        return global::Errorf("memory of %d pages exceeds the cap of %d pages", static_cast<std::uint64_t>(min),
                              static_cast<std::uint64_t>(cap));
      }
      if (table) section.push_back(static_cast<char>(type));
      section.push_back('\x01');
      PutU32(section, min);
      PutU32(section, std::min(max, cap));
    }
    if (!r.Done()) return Malformed(what);
    out.push_back(static_cast<char>(id));
    PutU32(out, static_cast<std::uint32_t>(section.size()));
    out += section;
  }
  return out;
}

}  // namespace

global::Error CheckLimits(std::string_view bytes, const Limits& limits) {
  static constexpr std::size_t kHeader = 8;
  if (auto surface = ReadSurface(bytes); !surface.ok()) return surface.error();
  Reader top(bytes.substr(kHeader));
  std::uint32_t functions = 0, tables = 0;
  while (!top.Done()) {
    std::uint8_t id = 0;
    std::uint32_t size = 0;
    std::string_view body;
    if (!top.Byte(id) || !top.U32(size) || !top.Bytes(size, body)) return Malformed("section runs past the end");
    if (auto err = CheckSection(id, body, limits, functions, tables)) return err;
  }
  return {};
}

global::Result<std::string> CapMemory(std::string_view bytes, std::uint32_t max_pages) {
  return RewriteLimits(bytes, max_pages, std::nullopt);
}

global::Result<std::string> Confine(std::string_view bytes, std::uint32_t max_pages, const Limits& limits) {
  if (auto err = CheckLimits(bytes, limits)) return err;
  return RewriteLimits(bytes, max_pages, limits.table_entries);
}

}  // namespace wasm
