#include "codec/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(UUID, NewValuesAreVersion4VariantRfc4122AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = codec::NewUUIDv4();
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(codec::IsUUID(*id)) << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_EQ(*id, [&] {
      std::string lower = *id;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }());
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, IsUUIDChecksLengthDashesAndHexDigits) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5c", true},
      {"3F2B8C1E-9A4D-4E6F-B1C2-0D9E8F7A6B5C", true},
      {"3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5", false},
      {"3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5cc", false},
      {"3f2b8c1e9a4d-4e6f-b1c2-0d9e8f7a6b5c-", false},
      {"3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codec::IsUUID(c.text), c.want);
  }
}

}  // namespace
