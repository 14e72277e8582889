#include "db/like.hpp"

namespace db {

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

std::string LikePrefix(std::string_view text) { return EscapeLike(text) + '%'; }

std::string LikeContains(std::string_view text) { return '%' + EscapeLike(text) + '%'; }

}  // namespace db
