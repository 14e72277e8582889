// Templates in the {{ }} language: templater::StringTemplate and a
// TemplateSet (which adds {{template}} invocations and a function map),
// over fixed data.
//
// The input is one template, or "<template>\n\x01<second template>" for a
// set of two that may invoke each other. Invariants: every failure is a
// template error ("template: ..."); rendering is deterministic; a set
// renders a template the same as StringTemplate does when it invokes none.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/check.hpp"
#include "templater/strtemplate.hpp"

namespace {

const nlohmann::json& Data() {
  static const nlohmann::json* data = new nlohmann::json(nlohmann::json::parse(R"({
    "symbol": "BTC", "price": 123.456, "qty": 3, "neg": -7, "ok": true, "none": null,
    "list": [1, 2, 3], "words": ["a", "b"], "empty": [],
    "map": {"a": 1, "b": "x"}, "nested": {"deep": {"x": true, "s": "<b>"}}
  })"));
  return *data;
}

templater::TemplateFuncMap Funcs() {
  return {{"upper", [](const std::vector<nlohmann::json>& args) -> global::Result<nlohmann::json> {
             if (args.size() != 1 || !args[0].is_string()) return global::Error::New("upper takes one string");
             std::string s = args[0].get<std::string>();
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return nlohmann::json(s);
           }}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const auto sep = text.find("\n\x01");
  const std::string_view first = text.substr(0, sep);
  const std::string_view second = sep == std::string_view::npos ? std::string_view{} : text.substr(sep + 2);

  auto out = templater::StringTemplate(first, Data());
  if (!out.ok()) {
    FUZZ_CHECK(out.error().Text().starts_with("template: "), out.error().Text());
  } else {
    auto again = templater::StringTemplate(first, Data());
    FUZZ_CHECK(again.ok() && *again == *out, std::string(first));
  }

  templater::TemplateSet set("set", Funcs());
  auto err = set.Parse("main", first);
  if (err) {
    FUZZ_CHECK(err.Text().starts_with("template: "), err.Text());
    return 0;
  }
  if (!second.empty()) {
    if (auto err2 = set.Parse("other", second)) {
      FUZZ_CHECK(err2.Text().starts_with("template: "), err2.Text());
    }
  }
  auto rendered = set.Execute("main", Data());
  if (!rendered.ok()) {
    FUZZ_CHECK(rendered.error().Text().starts_with("template: "), rendered.error().Text());
  } else if (out.ok() && first.find("template") == std::string_view::npos &&
             first.find("upper") == std::string_view::npos) {
    FUZZ_CHECK(*rendered == *out, std::string(first));
  }
  if (set.Has("other")) (void)set.Execute("other", Data());
  return 0;
}
