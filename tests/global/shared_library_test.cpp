// Opening a shared library by a list of names: the first that opens wins,
// and when none does the loader's reason for the last one is the error.

#include "global/shared_library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

TEST(OpenSharedLibrary, TakesTheFirstThatOpensOrSaysWhyTheLastDidNot) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool opens;
    bool has_cos;             // the handle is libm's
    std::string error_names;  // a name the error mentions
  };
  const std::vector<Case> cases{
      {"a missing path, then one the loader finds", {"/nonexistent/libnothing.so", "libm.so.6"}, true, true, ""},
      {"the first of two that open", {"libm.so.6", "libz.so.1"}, true, true, ""},
      {"the first of two that open, the other way round", {"libz.so.1", "libm.so.6"}, true, false, ""},
      {"none opens", {"/nonexistent/liba.so", "libterminal-nothing.so.0"}, false, false, "libterminal-nothing.so.0"},
      {"a file that is not a library", {"/etc/passwd"}, false, false, "/etc/passwd"},
      {"no names", {}, false, false, ""},
  };
  for (const Case& c : cases) {
    global::Result<void*> h = [&] {
      switch (c.names.size()) {
        case 0: return global::OpenSharedLibrary({});
        case 1: return global::OpenSharedLibrary({c.names[0]});
        default: return global::OpenSharedLibrary({c.names[0], c.names[1]});
      }
    }();
    ASSERT_EQ(h.ok(), c.opens) << c.what << ": " << (h.ok() ? "" : h.error().Text());
    if (c.opens) {
      EXPECT_EQ(::dlsym(*h, "cos") != nullptr, c.has_cos) << c.what;
    } else {
      EXPECT_FALSE(h.error().Text().empty()) << c.what;
      if (!c.error_names.empty()) {
        EXPECT_NE(h.error().Text().find(c.error_names), std::string::npos) << c.what << ": " << h.error().Text();
      }
    }
  }
}

}  // namespace
