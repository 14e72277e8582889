#include "codec/form.hpp"

namespace codec {

std::vector<FormPair> SplitFormPairs(std::string_view text) {
  std::vector<FormPair> out;
  if (text.empty()) return out;
  for (;;) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.push_back(FormPair{.name = pair});
    } else {
      out.push_back(FormPair{.name = pair.substr(0, eq), .value = pair.substr(eq + 1), .has_value = true});
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text, PercentEncoding enc) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const FormPair& p : SplitFormPairs(text)) {
    if (p.name.empty() && !p.has_value) continue;
    out.emplace_back(PercentDecodeLenient(p.name, enc), PercentDecodeLenient(p.value, enc));
  }
  return out;
}

}  // namespace codec
