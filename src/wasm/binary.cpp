#include "wasm/binary.hpp"

#include <algorithm>
#include <cstring>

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

void PutU32(std::string& out, std::uint32_t v) {
  do {
    std::uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v != 0);
}

}  // namespace

global::Result<std::string> CapMemory(std::string_view bytes, std::uint32_t max_pages) {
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
    if (id != 5) {
      out.append(bytes.substr(kHeader + start, top.Pos() - start));
      continue;
    }
    Reader r(body);
    std::uint32_t count = 0;
    if (!r.U32(count)) return Malformed("memory section");
    std::string section;
    PutU32(section, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t flags = 0;
      std::uint32_t min = 0, max = max_pages;
      if (!r.Byte(flags) || !r.U32(min) || ((flags & 1) && !r.U32(max))) return Malformed("memory section");
      if (flags > 1) return global::Error::New("shared or 64-bit memories are not supported");
      if (min > max_pages) {
        return global::Errorf("memory of %d pages exceeds the cap of %d pages", static_cast<std::uint64_t>(min),
                              static_cast<std::uint64_t>(max_pages));
      }
      section.push_back('\x01');
      PutU32(section, min);
      PutU32(section, std::min(max, max_pages));
    }
    if (!r.Done()) return Malformed("memory section");
    out.push_back('\x05');
    PutU32(out, static_cast<std::uint32_t>(section.size()));
    out += section;
  }
  return out;
}

}  // namespace wasm
