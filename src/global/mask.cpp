#include "global/mask.hpp"

#include <re2/re2.h>

namespace global {
namespace {

const RE2& PasswordPair() {
  static const RE2 re(R"((?i)(password=)[^\s]+)");
  return re;
}

// libpq also accepts quoted values, which may hold blanks: password='a b'.
const RE2& QuotedPasswordPair() {
  static const RE2 re(R"((?i)(password=)'(?:[^'\\]|\\.)*')");
  return re;
}

// "scheme://user:password@host..." -> "scheme://user:****@host...".
void MaskURLPassword(std::string& s) {
  const std::size_t scheme_end = s.find("://");
  if (scheme_end == std::string::npos) return;
  const std::size_t auth_begin = scheme_end + 3;
  std::size_t auth_end = s.find_first_of("/?#", auth_begin);
  if (auth_end == std::string::npos) auth_end = s.size();
  const std::size_t at = s.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string::npos || at < auth_begin) return;
  const std::size_t colon = s.find(':', auth_begin);
  if (colon == std::string::npos || colon > at) return;
  s.replace(colon + 1, at - colon - 1, "****");
}

}  // namespace

std::string MaskDSN(std::string_view dsn) {
  std::string out(dsn);
  MaskURLPassword(out);
  RE2::GlobalReplace(&out, QuotedPasswordPair(), R"(\1****)");
  RE2::GlobalReplace(&out, PasswordPair(), R"(\1****)");
  return out;
}

}  // namespace global
