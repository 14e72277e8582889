#include "web/locals.hpp"

namespace web {

Locals::Locals(Locals&& other) noexcept
    : used_(other.used_), more_(std::move(other.more_)), named_(std::move(other.named_)) {
  for (std::size_t i = 0; i < used_; ++i) {
    Entry& from = other.entries_[i];
    Entry& to = entries_[i];
    to = from;
    if (from.key != nullptr && from.ops->relocate != nullptr) {
      from.ops->relocate(from.value, room_[i]);
      to.value = room_[i];
    }
  }
  other.used_ = 0;
  other.more_.clear();
}

Locals::~Locals() {
  for (std::size_t i = 0; i < used_; ++i) {
    if (entries_[i].key != nullptr) entries_[i].ops->destroy(entries_[i].value);
  }
  for (const Entry& e : more_) {
    if (e.key != nullptr) e.ops->destroy(e.value);
  }
}

void* Locals::FindMore(const void* key) const noexcept {
  for (const Entry& e : more_) {
    if (e.key == key) return e.value;
  }
  return nullptr;
}

Locals::Entry& Locals::Claim(void** room) {
  // An erased value's entry is taken again, so a value set and erased over
  // and over does not use up the inline room.
  for (std::size_t i = 0; i < used_; ++i) {
    if (entries_[i].key == nullptr) {
      *room = room_[i];
      return entries_[i];
    }
  }
  if (used_ < kInlineSlots) {
    *room = room_[used_];
    Entry& e = entries_[used_++];
    e.key = nullptr;
    return e;
  }
  *room = nullptr;
  for (Entry& e : more_) {
    if (e.key == nullptr) return e;
  }
  return more_.emplace_back(Entry{nullptr, nullptr, nullptr});
}

bool Locals::EraseKey(const void* key) noexcept {
  auto erase = [key](Entry& e) {
    if (e.key != key) return false;
    e.ops->destroy(e.value);
    e.key = nullptr;
    return true;
  };
  for (std::size_t i = 0; i < used_; ++i) {
    if (erase(entries_[i])) return true;
  }
  for (Entry& e : more_) {
    if (erase(e)) return true;
  }
  return false;
}

const std::any* Locals::Named(std::string_view name) const noexcept {
  for (const auto& [k, v] : named_) {
    if (k == name) return &v;
  }
  return nullptr;
}

void Locals::SetNamed(std::string name, std::any value) {
  for (auto& [k, v] : named_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  // Apps keep a few each (an API key, a role): room for them at once
  // instead of a growth step per value.
  if (named_.empty()) named_.reserve(4);
  named_.emplace_back(std::move(name), std::move(value));
}

}  // namespace web
