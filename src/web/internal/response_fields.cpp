#include "web/internal/response_fields.hpp"

#include <algorithm>
#include <cstring>

namespace web::internal {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool FieldNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsFramingField(std::string_view name) {
  switch (name.size()) {
    case 10:
      return FieldNameEquals(name, "Connection");
    case 14:
      return FieldNameEquals(name, "Content-Length");
    case 17:
      return FieldNameEquals(name, "Transfer-Encoding");
    default:
      return false;
  }
}

char* ResponseFields::Keep(std::string_view a, std::string_view b) {
  const std::size_t need = a.size() + b.size();
  char* out = nullptr;
  if (need <= kInlineBytes - inline_used_) {
    out = inline_.data() + inline_used_;
    inline_used_ += need;
  } else if (need <= block_left_) {
    out = block_next_;
    block_next_ += need;
    block_left_ -= need;
  } else {
    const std::size_t size = std::max(need, kBlockBytes);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    out = blocks_.back().get();
    block_next_ = out + need;
    block_left_ = size - need;
  }
  if (!a.empty()) std::memcpy(out, a.data(), a.size());
  if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  return out;
}

void ResponseFields::Add(std::string_view name, std::string_view value) {
  const char* p = Keep(name, value);
  entries_.push_back(Entry{std::string_view(p, name.size()), std::string_view(p + name.size(), value.size())});
}

void ResponseFields::Set(std::string_view name, std::string_view value) {
  // Copied first: `value` may be a view of a field this replaces.
  const char* p = Keep(name, value);
  Erase(name);
  entries_.push_back(Entry{std::string_view(p, name.size()), std::string_view(p + name.size(), value.size())});
}

void ResponseFields::Erase(std::string_view name) {
  for (Entry& e : entries_) {
    if (e.live && FieldNameEquals(e.name, name)) e.live = false;
  }
}

std::optional<std::string_view> ResponseFields::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.live && FieldNameEquals(e.name, name)) return e.value;
  }
  return std::nullopt;
}

void ResponseFields::Clear() {
  entries_.clear();
  inline_used_ = 0;
  blocks_.clear();
  block_next_ = nullptr;
  block_left_ = 0;
}

}  // namespace web::internal
