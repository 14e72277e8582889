// GlobMatch against python3-wcmatch (globstar, braces) on generated
// patterns and clean paths. wcmatch does not let a trailing "/**" match the
// directory itself, which GlobMatch does ("src/**" matches "src"), so the
// generated patterns never end an element list in "/**"; the
// table test of glob cases pins that case down.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "agentcore/memory/memory.hpp"
#include "support/temp_dir.hpp"

namespace {

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string Path() {
    static const char* kNames[] = {"a", "b", "ab", "x.ts", "b.c", "\xc3\xa9", "aab", "A"};
    std::string out = Chance(0.1) ? "/" : "";
    for (int i = 1 + Pick(4); i > 0; --i) out += std::string(kNames[Pick(8)]) + (i > 1 ? "/" : "");
    return out;
  }

  // A pattern and a path written to fit it (or nearly: a part is now and
  // then replaced by a wrong one), so both verdicts come up often.
  std::pair<std::string, std::string> PatternAndPath() {
    std::string pattern = Chance(0.1) ? "/" : "";
    std::string path = pattern;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) {
      const bool last = i + 1 == n;
      if (Chance(0.2) && !(last && i > 0)) {
        pattern += "**";
        for (int k = Pick(3); k > 0; --k) path += "ab/";
        if (last && path.size() > 0 && path.back() == '/') path.pop_back();
        if (last && path.empty()) path = "a";
        if (!last) pattern += "/";
        continue;
      }
      for (int k = 1 + Pick(3); k > 0; --k) {
        const Part& part = kParts[Pick(kPartCount)];
        pattern += part.glob;
        path += Chance(0.9) ? part.fits[Pick(2)] : part.misfit;
      }
      if (!last) {
        pattern += "/";
        path += "/";
      }
    }
    return {pattern, path};
  }

 private:
  struct Part {
    const char* glob;
    const char* fits[2];
    const char* misfit;
  };
  static constexpr Part kParts[] = {
      {"a", {"a", "a"}, "b"},
      {"b", {"b", "b"}, "B"},
      {"*", {"z", "ab"}, "a/b"},
      {"?", {"a", "\xc3\xa9"}, "ab"},
      {"[ab]", {"a", "b"}, "c"},
      {"[!a]", {"b", "z"}, "a"},
      {"[a-c]", {"c", "b"}, "d"},
      {"{a,b}", {"a", "b"}, "ab"},
      {"{x.ts,ab}", {"x.ts", "ab"}, "x"},
      {"*.ts", {"x.ts", ".ts"}, "x.tsx"},
      {"a*", {"a", "abc"}, "ba"},
      {"\xc3\xa9", {"\xc3\xa9", "\xc3\xa9"}, "e"},
      {"{a,b*}", {"a", "bz"}, "c"},
      {"[^b]", {"a", "c"}, "b"},
      {".c", {".c", ".c"}, "c"},
      {"A", {"A", "A"}, "a"},
      {"\\*", {"*", "*"}, "x"},
  };
  static constexpr int kPartCount = sizeof(kParts) / sizeof(kParts[0]);

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::mt19937 rng_;
};

TEST(GlobMatchOracle, AgreesWithWcmatch) {
  Generator gen(4242);
  std::vector<std::pair<std::string, std::string>> cases;
  for (int i = 0; i < 4000; ++i) {
    auto [pattern, fitted] = gen.PatternAndPath();
    cases.emplace_back(pattern, i % 2 == 0 ? fitted : gen.Path());
  }
  testsupport::TempDir dir;
  std::string lines;
  for (const auto& [p, s] : cases) lines += p + "\t" + s + "\n";
  const std::string in = dir.Write("cases.txt", lines);
  const std::string out = dir / "verdicts.txt";
  const std::string cmd =
      std::string("/usr/bin/python3 ") + GLOB_TESTDATA_DIR "/wcmatch_verdicts.py < " + in + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3-wcmatch did not answer";
  const std::string verdicts = testsupport::ReadFile(out);
  ASSERT_EQ(verdicts.size(), cases.size() * 2);
  int matches = 0, mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool want = verdicts[2 * i] == '1';
    const bool got = agentcore::memory::GlobMatch(cases[i].first, cases[i].second);
    matches += got;
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << "pattern " << cases[i].first << " path " << cases[i].second << ": ours " << got
                    << ", wcmatch " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(matches, 1000) << "a corpus with few matches proves little";
  EXPECT_LT(matches, 3000);
}

}  // namespace
