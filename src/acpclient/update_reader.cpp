#include "acpclient/update_reader.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "global/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace acpclient {
namespace {

// Byte classes inside a string literal.
enum : std::uint8_t { kPlain = 0, kQuote, kEscape, kControl, kHigh };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = MakeClasses();

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The end of the run of plain string bytes from `q`: stops at a quote, a
// backslash, a control byte or a byte past ASCII, found sixteen bytes a
// step with SSE2, then eight.
const char* PlainRun(const char* q, const char* end) {
#if defined(__SSE2__)
  {
    // As signed bytes, control bytes and bytes past ASCII are exactly those
    // below a space.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) return q + std::countr_zero(mask);
      q += 16;
    }
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    const std::uint64_t stop = ((w - kOnes * 0x20) & ~w & kHighs) | zero_byte(w ^ (kOnes * '"')) |
                               zero_byte(w ^ (kOnes * '\\')) | (w & kHighs);
    if (stop != 0) {
      // Borrows only run upwards, so the lowest flagged byte is the first
      // stop; on a big-endian load the bytes are walked instead.
      if constexpr (std::endian::native == std::endian::little) return q + (std::countr_zero(stop) >> 3);
      break;
    }
    q += 8;
  }
  while (q < end && kClass[static_cast<unsigned char>(*q)] == kPlain) ++q;
  return q;
}

// A strict reader over one line: it accepts only what the tree reader
// accepts and fails (leaving the line to it) on everything else.
class Reader {
 public:
  explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  char Peek() {
    Space();
    return p_ < end_ ? *p_ : '\0';
  }
  // How far into the line the reader is.
  std::size_t Offset(std::string_view s) const { return static_cast<std::size_t>(p_ - s.data()); }

  // A string literal at p_; decoded into `out` unless null.
  bool String(std::string* out) {
    if (p_ >= end_ || *p_ != '"') return false;
    const char* run = ++p_;
    bool escaped = false;
    for (;;) {
      p_ = PlainRun(p_, end_);
      if (p_ >= end_) return false;
      switch (kClass[static_cast<unsigned char>(*p_)]) {
        case kQuote:
          if (out != nullptr && escaped) {
            out->append(run, p_);
          } else if (out != nullptr) {
            out->assign(run, p_);
          }
          ++p_;
          return true;
        case kControl:
          return false;
        case kHigh:
          if (!UTF8()) return false;
          continue;
        default:
          if (out != nullptr && escaped) {
            out->append(run, p_);
          } else if (out != nullptr) {
            out->assign(run, p_);
          }
          escaped = true;
          if (!Escape(out)) return false;
          run = p_;
          continue;
      }
    }
  }

  // A member name: no escapes, so the name is the text between the quotes.
  bool Name(std::string_view& name) {
    Space();
    if (p_ >= end_ || *p_ != '"') return false;
    const char* start = ++p_;
    for (;;) {
      p_ = PlainRun(p_, end_);
      if (p_ >= end_) return false;
      const std::uint8_t k = kClass[static_cast<unsigned char>(*p_)];
      if (k == kQuote) break;
      if (k != kHigh || !UTF8()) return false;
    }
    name = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A string or null: null leaves `out` empty, another type fails.
  bool StringOrNull(std::string& out) {
    Space();
    if (p_ < end_ && *p_ == 'n') {
      out.clear();
      return Word("null");
    }
    return String(&out);
  }

  // An integer that fits 64 bits, or null (then 0).
  bool IntOrNull(std::int64_t& out) {
    Space();
    out = 0;
    if (p_ < end_ && *p_ == 'n') return Word("null");
    const char* start = p_;
    bool integral = false;
    if (!Number(&integral) || !integral) return false;
    const bool neg = *start == '-';
    std::uint64_t mag = 0;
    for (const char* q = neg ? start + 1 : start; q < p_; ++q) {
      const auto d = static_cast<std::uint64_t>(*q - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      mag = mag * 10 + d;
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (mag > limit + (neg ? 1 : 0)) return false;
    out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return true;
  }

  // Walks an object at p_, calling member(name) with p_ at each value; the
  // callback reads or skips the value.
  template <class F>
  bool Object(F&& member) {
    bool empty = false;
    if (!Open('{', '}', empty)) return false;
    if (empty) return true;
    for (;;) {
      std::string_view name;
      if (!Name(name) || Peek() != ':') return false;
      ++p_;
      Space();
      bool more = false;
      if (!member(name) || !Separator('}', more)) return false;
      if (!more) return true;
    }
  }

  // An opening bracket at p_ starts a level; `empty` when the closing one
  // follows at once (the level is then over).
  bool Open(char open, char close, bool& empty) {
    Space();
    if (p_ >= end_ || *p_ != open || ++depth_ > json::kMaxDepth) return false;
    ++p_;
    empty = Peek() == close;
    if (empty) {
      ++p_;
      --depth_;
    }
    return true;
  }

  // After a member or an element: a comma sets `more`; the closing bracket
  // ends the level.
  bool Separator(char close, bool& more) {
    if (Peek() == '\0') return false;
    const char c = *p_++;
    more = c == ',';
    if (more) return true;
    if (c != close) return false;
    --depth_;
    return true;
  }

  // Any value, checked and skipped.
  bool Skip() {
    switch (Peek()) {
      case '{':
        return Object([this](std::string_view) { return Skip(); });
      case '[': {
        bool empty = false;
        if (!Open('[', ']', empty)) return false;
        if (empty) return true;
        for (;;) {
          bool more = false;
          if (!Skip() || !Separator(']', more)) return false;
          if (!more) return true;
        }
      }
      case '"':
        return String(nullptr);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default: {
        bool integral = false;
        return Number(&integral);
      }
    }
  }

 private:
  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool Digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(bool* integral) {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    *integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
      *integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
      *integral = false;
    }
    return true;
  }

  // One well-formed UTF-8 sequence at p_ (its lead byte is not ASCII).
  bool UTF8() {
    const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto cont = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) {
      return p_ + i < end_ && b(i) >= lo && b(i) <= hi;
    };
    const unsigned lead = b(0);
    std::ptrdiff_t n = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = cont(1, 0x80, 0xBF) ? 2 : 0;
    } else if (lead == 0xE0) {
      n = cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      n = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xF0) {
      n = cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      n = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    } else if (lead == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    p_ += n;
    return n > 0;
  }

  bool Hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // An escape at p_ (the backslash); appended decoded unless `out` is null.
  bool Escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) AppendUTF8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
};

// Whether `s` is the literal: the length is known here, so the compare
// needs no call.
template <std::size_t N>
bool Is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

bool KnownBlock(const std::string& t) {
  return t == "text" || t == "image" || t == "audio" || t == "resource" || t == "resource_link";
}

// Each member read at most once: a repeated one would take the later value
// in the tree, so such a line goes there.
struct Seen {
  unsigned bits = 0;
  bool First(unsigned bit) {
    if ((bits & bit) != 0) return false;
    bits |= bit;
    return true;
  }
};

void ClearBlock(ContentBlock& b) {
  for (std::string* f : {&b.Type, &b.Text, &b.Data, &b.MimeType, &b.URI, &b.Name, &b.Title, &b.Description, &b.Raw}) f->clear();
  b.Size = 0;
  b.Resource.reset();
}

// Where the content's "text" value lies in the line: [begin, end).
struct Span {
  std::size_t begin = 0, end = 0;
};

bool ReadContent(Reader& r, std::string_view line, ContentBlock& b, std::optional<Span>& text_at) {
  Seen seen;
  const bool ok = r.Object([&](std::string_view name) {
    const auto text = [&](unsigned bit, std::string& field) { return seen.First(bit) && r.StringOrNull(field); };
    if (Is(name, "type")) return text(1u << 0, b.Type);
    if (Is(name, "text")) {
      const std::size_t begin = r.Offset(line);
      if (!text(1u << 1, b.Text)) return false;
      text_at = Span{begin, r.Offset(line)};
      return true;
    }
    if (Is(name, "data")) return text(1u << 2, b.Data);
    if (Is(name, "mimeType")) return text(1u << 3, b.MimeType);
    if (Is(name, "uri")) return text(1u << 4, b.URI);
    if (Is(name, "name")) return text(1u << 5, b.Name);
    if (Is(name, "title")) return text(1u << 6, b.Title);
    if (Is(name, "description")) return text(1u << 7, b.Description);
    if (Is(name, "size")) return seen.First(1u << 8) && r.IntOrNull(b.Size);
    if (Is(name, "resource")) {
      if (r.Peek() != 'n') return false;
      return seen.First(1u << 9) && r.Skip();
    }
    return r.Skip();
  });
  return ok && KnownBlock(b.Type);
}

bool ReadUpdate(Reader& r, std::string_view line, SessionUpdate& out, AgentMessageChunk& chunk,
                std::optional<Span>& text_at) {
  Seen seen;
  return r.Object([&](std::string_view name) {
    if (Is(name, "sessionUpdate")) return seen.First(1) && r.StringOrNull(out.Kind);
    if (Is(name, "messageId")) return seen.First(2) && r.StringOrNull(chunk.MessageID);
    if (Is(name, "content")) {
      if (!seen.First(4)) return false;
      if (r.Peek() == 'n') return r.Skip();
      return r.Peek() == '{' && ReadContent(r, line, chunk.Content, text_at);
    }
    return r.Skip();
  });
}

// ReadChunkUpdate, also telling where the text's value lies (none when the
// content has no "text" member).
ChunkRead ReadChunk(std::string_view line, SessionUpdate& out, std::optional<Span>& text_at) {
  Reader r(line);
  text_at.reset();
  Seen top, params;
  bool notification = false, has_update = false;
  out.Kind.clear();
  out.SessionID.clear();
  // A record read before is emptied in place: its strings keep their room.
  if (!out.Chunk) out.Chunk.emplace();
  AgentMessageChunk& chunk = *out.Chunk;
  chunk.MessageID.clear();
  ClearBlock(chunk.Content);
  std::string method;
  const bool ok = r.Object([&](std::string_view name) {
    if (Is(name, "method")) {
      return top.First(1) && r.Peek() == '"' && r.String(&method) && (notification = method == "session/update");
    }
    if (Is(name, "id")) return top.First(2) && r.Peek() == 'n' && r.Skip();
    if (Is(name, "params")) {
      return top.First(4) && r.Object([&](std::string_view pname) {
        if (Is(pname, "sessionId")) return params.First(1) && r.StringOrNull(out.SessionID);
        if (Is(pname, "update")) {
          return params.First(2) && r.Peek() == '{' && (has_update = ReadUpdate(r, line, out, chunk, text_at));
        }
        return r.Skip();
      });
    }
    if (Is(name, "result") || Is(name, "error")) return false;
    return r.Skip();
  });
  if (!ok || !r.AtEnd() || !notification || !has_update) return ChunkRead::kOther;
  if (out.Kind != "agent_message_chunk" && out.Kind != "agent_thought_chunk") return ChunkRead::kOther;
  out.Raw.clear();
  out.Parsed.reset();
  return ChunkRead::kChunk;
}

}  // namespace

ChunkRead ReadChunkUpdate(std::string_view line, SessionUpdate& out) {
  std::optional<Span> text_at;
  return ReadChunk(line, out, text_at);
}

ChunkRead ChunkLines::Read(std::string_view line) {
  if (shaped_ && line.size() >= head_.size() + tail_.size() && line.starts_with(head_) && line.ends_with(tail_)) {
    // The reader is where it was at the last line's text value, and past
    // the value it meets the same bytes: if the value is one string or
    // null, nothing but the text can come out differently.
    const std::string_view value = line.substr(head_.size(), line.size() - head_.size() - tail_.size());
    Reader r(value);
    if (r.StringOrNull(update_.Chunk->Content.Text) && r.Offset(value) == value.size()) return ChunkRead::kChunk;
  }
  std::optional<Span> text_at;
  const ChunkRead read = ReadChunk(line, update_, text_at);
  shaped_ = read == ChunkRead::kChunk && text_at.has_value();
  if (shaped_) {
    head_.assign(line.substr(0, text_at->begin));
    tail_.assign(line.substr(text_at->end));
  }
  return read;
}

}  // namespace acpclient
