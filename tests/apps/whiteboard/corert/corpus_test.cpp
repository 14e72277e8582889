// The core's answers in the pool's V8 runtimes are the answers of the same
// bundle under node, byte for byte, over a corpus of seeded calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/whiteboard/corert/corert.hpp"
#include "apps/whiteboard/validate.hpp"
#include "context/context.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace corert = whiteboard::corert;

TEST(CorpusTest, PoolAnswersEqualNodeAnswers) {
  ASSERT_EQ(testsupport::ReadFile(WB_CORE_BUNDLE_FILE), corert::Bundle()) << "the program carries the bundle node runs";
  const auto out = std::filesystem::temp_directory_path() / ("wbcore-corpus-" + std::to_string(::getpid()) + ".jsonl");
  const std::string cmd = std::string(NODE_PROGRAM) + " " + WB_CORPUS_SCRIPT + " " + WB_CORE_BUNDLE_FILE + " " +
                          out.string() + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  std::vector<json::Value> cases;
  for (std::string line; std::getline(in, line);) cases.push_back(json::Value::parse(line));
  std::filesystem::remove(out);
  ASSERT_GE(cases.size(), 200u);

  auto rt = corert::V8Engine()->Start(corert::Bundle());
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  corert::Pool pool;
  std::size_t n = 0;
  std::size_t validated = 0;
  for (const auto& c : cases) {
    const auto fn = c["fn"].get<std::string>();
    const auto args = c["args"].get<std::string>();
    const auto answer = c["answer"].get<std::string>();
    auto raw = (*rt)->Call(fn, args);
    ASSERT_TRUE(raw.ok()) << raw.error().Text();
    EXPECT_EQ(*raw, answer) << "case " << n << " " << fn << " " << args.substr(0, 300);
    json::Value result;
    auto err = pool.CallText(context::Background(), fn, args, &result);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(json::Dump(result), json::Dump(json::Value::parse(answer)["result"])) << "case " << n;
    // Records the core builds for agents pass the change path's own rule.
    if (result.is_object() && result.contains("records") && fn != "completeRecords" && fn != "newRecords" && fn != "editRecords") {
      for (const auto& rec : result["records"]) {
        auto bad = whiteboard::ValidateElement(rec);
        EXPECT_FALSE(bad.has_value()) << "case " << n << " " << fn << ": " << (bad ? bad->Text() : "") << " " << json::Dump(rec).substr(0, 300);
        ++validated;
      }
    }
    ++n;
  }
  EXPECT_GT(validated, 1000u) << "records checked by the change path's rule";
}

}  // namespace
