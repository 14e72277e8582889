#pragma once
// The header fields that handlers and middleware give an answer, kept flat:
// names and values are copied into a buffer the exchange holds (blocks of
// their own beyond it), and a field is one entry of a small inline list. A
// Beast field is a heap element in a tree and a list, which made every
// Set, Append and look-up of a short answer cost hundreds of instructions
// and an allocation. The fields that frame the message (Content-Length,
// Transfer-Encoding, Connection) stay in Beast's header, where its payload
// and keep-alive helpers read and write them.
//
// Views handed out stay valid until Clear: nothing kept is ever moved.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace web::internal {

/// ASCII case-insensitive equality of two field names.
bool FieldNameEquals(std::string_view a, std::string_view b);

/// Whether `name` is one of the fields Beast's message keeps (the framing).
bool IsFramingField(std::string_view name);

class ResponseFields {
 public:
  ResponseFields() = default;
  ResponseFields(const ResponseFields&) = delete;
  ResponseFields& operator=(const ResponseFields&) = delete;

  /// Replaces every field named `name` (any case) with one, at the end.
  void Set(std::string_view name, std::string_view value);
  /// Adds a field at the end; earlier ones of the name stay.
  void Add(std::string_view name, std::string_view value);
  /// Drops every field named `name`.
  void Erase(std::string_view name);
  /// The value of the first field named `name`; nothing when there is none.
  std::optional<std::string_view> Find(std::string_view name) const;

  /// Calls `f(name, value)` for each field in the order they were added.
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.live) f(e.name, e.value);
    }
  }

  /// Forgets every field and the text kept for them.
  void Clear();

 private:
  struct Entry {
    std::string_view name;
    std::string_view value;
    bool live = true;
  };
  // Copies `a` and `b` back to back into kept storage; gives the copy.
  char* Keep(std::string_view a, std::string_view b);

  static constexpr std::size_t kInlineBytes = 640;
  static constexpr std::size_t kBlockBytes = 2048;
  boost::container::small_vector<Entry, 16> entries_;
  std::array<char, kInlineBytes> inline_;  // written before it is read
  std::size_t inline_used_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_next_ = nullptr;
  std::size_t block_left_ = 0;
};

}  // namespace web::internal
