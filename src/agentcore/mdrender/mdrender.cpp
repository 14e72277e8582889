#include "agentcore/mdrender/mdrender.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentcore/mdrender/internal/fence.hpp"
#include "agentcore/mdrender/internal/highlight.hpp"
#include "agentcore/mdrender/internal/sanitize.hpp"
#include "global/format.hpp"

namespace mdrender {
namespace {

// The converter's fixed parts: options and the GitHub extensions. A cmark
// parser is made per call (parsers are not shared between threads); these
// are only read.
struct Converter {
  // Safe mode is cmark's default (no CMARK_OPT_UNSAFE): raw HTML becomes a
  // comment placeholder that the sanitiser drops, and javascript:, vbscript:,
  // file: and most data: URLs are emptied.
  int options = CMARK_OPT_HARDBREAKS | CMARK_OPT_VALIDATE_UTF8;
  std::vector<cmark_syntax_extension*> extensions;
  // cmark-gfm (0.29.0.gfm.6) keeps the inline extensions' trigger
  // characters (~ for strikethrough, : and w for autolinks) in one table
  // for the whole process, which every parse fills before its inline pass
  // and clears after it: two parses at once lose each other's strikethrough
  // and links. Parses take turns; the highlighting and sanitising around
  // them still run in parallel, and the input cap bounds one parse.
  mutable std::mutex parse_mu;

  Converter() {
    cmark_gfm_core_extensions_ensure_registered();
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
      if (ext == nullptr) std::abort();  // the library lacks a core extension: a broken install
      extensions.push_back(ext);
    }
  }
};

const Converter& TheConverter() {
  static const Converter* c = new Converter();  // never destroyed: used until exit
  return *c;
}

bool IsLeaf(cmark_node_type t) {
  switch (t) {
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_TEXT:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
      return true;
    default:
      return false;
  }
}

bool IsFenced(cmark_node* node) {
  int length = 0, offset = 0;
  char character = 0;
  return cmark_node_get_fenced(node, &length, &offset, &character) != 0;
}

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// One conversion's cmark allocations, cut from a few large blocks and all
// released together when the conversion ends: the tree's nodes and buffers
// are thousands of small blocks that would each go through malloc and free.
// cmark's allocator hooks take no context, so the arena in use is the
// calling thread's (cmark-gfm's own arena is one for the whole process).
class Arena {
 public:
  Arena() : previous_(current_) { current_ = this; }
  ~Arena() {
    current_ = previous_;
    for (void* b : blocks_) std::free(b);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  static cmark_mem* Mem() {
    static cmark_mem mem = {Calloc, Realloc, Free};
    return &mem;
  }

 private:
  // Each allocation is preceded by its size, for realloc.
  struct alignas(16) Header {
    std::size_t size;
  };
  static constexpr std::size_t kBlock = 64 * 1024;

  void* Take(std::size_t size) {
    const std::size_t need = (sizeof(Header) + size + 15) & ~std::size_t{15};
    char* at;
    if (need > kBlock / 4) {
      at = static_cast<char*>(std::malloc(need));
      if (at == nullptr) std::abort();  // as cmark's own allocator does
      blocks_.push_back(at);
    } else {
      if (left_ < need) {
        next_ = static_cast<char*>(std::malloc(kBlock));
        if (next_ == nullptr) std::abort();
        blocks_.push_back(next_);
        left_ = kBlock;
      }
      at = next_;
      next_ += need;
      left_ -= need;
    }
    reinterpret_cast<Header*>(at)->size = size;
    return at + sizeof(Header);
  }

  static Arena& Current() {
    if (current_ == nullptr) std::abort();  // cmark called outside a conversion
    return *current_;
  }
  static void* Calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) std::abort();
    void* p = Current().Take(count * size);
    std::memset(p, 0, count * size);
    return p;
  }
  static void* Realloc(void* p, std::size_t size) {
    if (p == nullptr) return Current().Take(size);
    const std::size_t old = reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header))->size;
    if (size <= old) return p;
    void* grown = Current().Take(size);
    std::memcpy(grown, p, old);
    return grown;
  }
  static void Free(void*) {}

  static thread_local Arena* current_;
  Arena* previous_;
  std::vector<void*> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

thread_local Arena* Arena::current_ = nullptr;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Markdown to HTML with each fenced block as a slot element, its markup in
// `slots`; fails on nesting past kMaxDepth.
global::Result<std::string> Convert(std::string_view markdown, std::vector<std::string>& slots) {
  const Converter& conv = TheConverter();
  Arena arena;  // declared first: released after the parser and the tree
  std::unique_ptr<cmark_parser, ParserDeleter> parser;
  std::unique_ptr<cmark_node, NodeDeleter> root;
  {
    std::lock_guard lock(conv.parse_mu);
    parser.reset(cmark_parser_new_with_mem(conv.options, Arena::Mem()));
    for (auto* ext : conv.extensions) cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    root.reset(cmark_parser_finish(parser.get()));
  }
  if (!root) return global::Error::New("markdown conversion failed");

  std::vector<cmark_node*> fences;
  std::size_t depth = 0;
  cmark_iter* iter = cmark_iter_new(root.get());
  bool too_deep = false;
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const auto type = cmark_node_get_type(node);
    if (ev == CMARK_EVENT_EXIT) {
      --depth;
      continue;
    }
    if (type == CMARK_NODE_CODE_BLOCK && IsFenced(node)) {
      fences.push_back(node);
    }
    if (!IsLeaf(type) && ++depth > kMaxDepth) {
      too_deep = true;
      break;
    }
  }
  cmark_iter_free(iter);
  if (too_deep) return global::Errorf("markdown nests deeper than %d levels", static_cast<int>(kMaxDepth));

  for (cmark_node* fence : fences) {
    const char* info = cmark_node_get_fence_info(fence);
    const char* literal = cmark_node_get_literal(fence);
    const std::string slot =
        "<div " + std::string(internal::kSlotAttribute) + "=\"" + std::to_string(slots.size()) + "\"></div>";
    slots.push_back(internal::FenceMarkup(info != nullptr ? info : "", literal != nullptr ? literal : ""));
    cmark_node* block = cmark_node_new_with_mem(CMARK_NODE_CUSTOM_BLOCK, Arena::Mem());
    cmark_node_set_on_enter(block, slot.c_str());
    cmark_node_set_on_exit(block, "");
    if (cmark_node_replace(fence, block) == 0) {
      cmark_node_free(block);
      continue;
    }
    cmark_node_free(fence);
  }

  char* html = cmark_render_html_with_mem(root.get(), conv.options, cmark_parser_get_syntax_extensions(parser.get()),
                                          Arena::Mem());
  return std::string(html != nullptr ? html : "");
}

}  // namespace

void Warm() { TheConverter(); }

void WarmHighlighter() { internal::Highlighter::Default(); }

global::Result<std::string> Render(std::string_view markdown) {
  if (Blank(markdown)) return std::string();
  if (markdown.size() > kMaxBytes) {
    return global::Errorf("markdown exceeds the %d byte render cap", static_cast<int>(kMaxBytes));
  }
  std::vector<std::string> slots;
  auto html = Convert(markdown, slots);
  if (!html) return html.error();
  return internal::Sanitize(*html, slots);
}

}  // namespace mdrender
