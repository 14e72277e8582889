#pragma once
// Golden JSON files of the plugin contract records: the wire form of a
// record is compared byte for byte with golden/<name>.json (one line, a
// trailing newline allowed). Run a test with PLUGIN_COMMON_UPDATE_GOLDEN=1
// to rewrite the files after a deliberate change. A rewritten file is the
// code's own output, so before it is committed it is reviewed by hand
// against the record's declaration: key names and their order, which keys
// are left out when empty, null against [] against {}, numbers against
// decimal text, and the RFC 3339 form of times (the zero time written as
// 0001-01-01T00:00:00Z). Each call site says what its files were checked
// against.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#ifndef PLUGIN_COMMON_GOLDEN_DIR
#error "PLUGIN_COMMON_GOLDEN_DIR must name the golden folder"
#endif

namespace plugin_common::testing {

inline void ExpectGolden(const std::string& name, const std::string& json) {
  const std::string path = std::string(PLUGIN_COMMON_GOLDEN_DIR) + "/" + name + ".json";
  if (const char* update = std::getenv("PLUGIN_COMMON_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << json << '\n';
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string want = buf.str();
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  EXPECT_EQ(json, want) << "golden file " << path;
}

}  // namespace plugin_common::testing
