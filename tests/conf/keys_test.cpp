// Every setting of the core catalogue is named by one constant: its key text
// is written once in the program's sources (the typed key its owner
// declares), so no reader can pass a key or default of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "conf/validation.hpp"
#include "global/validate.hpp"
#include "server/parts.hpp"

namespace {

namespace fs = std::filesystem;

// The text of one source file without its line comments (a key quoted in a
// comment names no setting).
std::string CodeOf(const fs::path& p) {
  std::ifstream in(p);
  std::string out, line;
  while (std::getline(in, line)) {
    if (auto pos = line.find("//"); pos != std::string::npos) {
      // "https://..." inside a string is no comment; a quote before the
      // slashes with none closing it means the slashes are in a string.
      const auto quotes = std::count(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(pos), '"');
      if (quotes % 2 == 0) line.erase(pos);
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Texts that equal a key but name something else: a member of a JSON
// reply (`{"developerMode", ...}`), a record's JSON field, and the few
// names listed here with what they are.
bool NamesSomethingElse(const std::string& code, const std::smatch& m, const std::string& file,
                        const std::string& text) {
  struct Other {
    const char* file;
    const char* text;  // what it names
  };
  static const Other kOthers[] = {
      {"auth/csrf.hpp", "csrf.token"},  // the request value and the form field of the masked token
      // The chat store's own per-user list of the picker's recent emojis, beside the core's "emoji.recents".
      {"apps/chat/settings.cpp", "app.emoji.recents"},
  };
  for (const auto& o : kOthers) {
    if (file == o.file && text == o.text) return true;
  }
  const auto begin = static_cast<std::size_t>(m.position(0));
  const auto end = begin + static_cast<std::size_t>(m.length(0));
  std::size_t before = begin;
  while (before > 0 && code[before - 1] == ' ') --before;
  // `kName{"key", ...}` declares a key; `{"key", value}` is a pair.
  const bool declares = before > 1 && (std::isalnum(static_cast<unsigned char>(code[before - 2])) != 0 ||
                                       code[before - 2] == '_');
  const bool opens_pair =
      before > 0 && code[before - 1] == '{' && !declares && end < code.size() && code[end] == ',';
  const bool json_field = before >= 6 && code.compare(before - 6, 6, ".Json(") == 0;
  return opens_pair || json_field;
}

// Every quoted text of the sources under src/, counted, with the files it
// is in.
struct Quoted {
  std::map<std::string, int> count;
  std::map<std::string, std::set<std::string>> where;
};

Quoted QuotedTexts() {
  Quoted q;
  static const std::regex kQuoted(R"re("((?:[^"\\\n]|\\.)*)")re");
  const fs::path src = fs::path(TERMINAL_SOURCE_DIR) / "src";
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string code = CodeOf(e.path());
    const std::string file = fs::relative(e.path(), src).string();
    for (std::sregex_iterator it(code.begin(), code.end(), kQuoted), end; it != end; ++it) {
      std::string text = (*it)[1].str();
      if (NamesSomethingElse(code, *it, file, text)) continue;
      // The full key of the core store names the same setting.
      if (text.starts_with("app.")) text.erase(0, 4);
      ++q.count[text];
      q.where[text].insert(file);
    }
  }
  return q;
}

TEST(CoreCatalogueKeys, EachKeyIsWrittenOnceInTheSources) {
  conf::SetPartRows(server::SettingRows());
  const auto defs = conf::CoreSettings();
  ASSERT_FALSE(defs.empty());
  const Quoted q = QuotedTexts();
  std::set<std::string> seen;
  for (const auto& d : defs) {
    if (!seen.insert(d.Key).second) continue;  // declared twice: once global, once per user
    SCOPED_TRACE(d.Key);
    const auto n = q.count.find(d.Key);
    ASSERT_NE(n, q.count.end()) << "the key is built from pieces instead of named by its constant";
    std::string files;
    for (const auto& f : q.where.at(d.Key)) files += " " + f;
    EXPECT_EQ(n->second, 1) << "written in" << files;
  }
}

// The rows the catalogue declares: each key once per scope, each in a
// section or hidden, each initial value of the declared type.
TEST(CoreCatalogueKeys, EachSettingIsDeclaredOncePerScopeWithAValueOfItsType) {
  conf::SetPartRows(server::SettingRows());
  const auto defs = conf::CoreSettings();
  std::set<std::pair<std::string, bool>> scoped;
  for (const auto& d : defs) {
    SCOPED_TRACE(d.Key);
    EXPECT_TRUE(scoped.insert({d.Key, d.IsUserSpecific}).second) << "declared twice in one scope";
    EXPECT_TRUE(!d.Category.empty() || d.HideFromSettingsUI || d.Order > 0)
        << "shown on the settings page without a section or place";
    EXPECT_TRUE(global::Validator::Shared().Struct(d).empty());
    EXPECT_FALSE(conf::ValidateValue(d.Type, d.Value, {})) << d.Type << " " << d.Value.dump();
  }
}

}  // namespace
