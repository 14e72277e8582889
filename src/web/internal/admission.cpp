#include "web/internal/admission.hpp"

#include <algorithm>

namespace web::internal {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Framing JudgeFraming(const std::vector<std::string_view>& transfer_encodings, bool has_content_length,
                     unsigned version) {
  if (transfer_encodings.empty()) return Framing::kFine;
  // Several fields count as one list in field order.
  std::vector<std::string_view> codings;
  for (std::string_view value : transfer_encodings) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view coding = TrimSpace(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  // A length beside a coding, or a coding in a version that has none, lets
  // two readers of the same bytes disagree on where the body ends.
  if (version < 11 || has_content_length || codings.empty()) return Framing::kMalformed;
  // Only chunked, applied once and last, says where the body ends.
  if (!EqualFold(codings.back(), "chunked")) return Framing::kMalformed;
  if (std::count_if(codings.begin(), codings.end(), [](std::string_view c) { return EqualFold(c, "chunked"); }) > 1) {
    return Framing::kMalformed;
  }
  return codings.size() == 1 ? Framing::kFine : Framing::kUnknownCoding;
}

}  // namespace web::internal
