// V8's library is opened with the first V8 call of a process, not when the
// program starts: until then nothing of it is mapped. Each case runs in a
// process of its own (a fresh exec), since any earlier case of this program
// would have loaded it already.
#include <gtest/gtest.h>
#include <v8.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "scripting/internal/libnode.hpp"
#include "scripting/runtime.hpp"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(2);
}

// Maps nothing of V8 until a script runs, then runs it.
void FirstScript() {
  if (scripting::internal::LibnodeMapped()) Fail("V8 was mapped before any V8 call");
  auto iso = scripting::Isolate::New({.heap_limit_bytes = std::size_t{32} << 20});
  if (!iso.ok()) Fail(iso.error().Text().c_str());
  if (!scripting::internal::LibnodeMapped()) Fail("a script ran without V8 mapped");
  auto run = std::make_shared<scripting::Run>(*iso);
  scripting::Lock lock(**iso);
  auto ctx = (*iso)->FreshContext();
  v8::Context::Scope in(ctx);
  auto out = run->Execute(ctx, "first.js", "[6, 7].reduce((a, b) => a * b)");
  if (!out.ok()) Fail(out.error().Text().c_str());
  if (scripting::ToText(lock.V8(), *out) != "42") Fail("6 * 7 did not come out as 42");
}

// The process's first V8 call goes through a stand-in before anything
// opened the library: it loads V8 on the way and hands the call its three
// arguments unchanged (V8 takes the flag it knows out of argv and keeps the
// rest in order).
void FirstCallThroughAStandIn() {
  if (scripting::internal::LibnodeMapped()) Fail("V8 was mapped before any V8 call");
  char prog[] = "prog", flag[] = "--no-lazy-feedback-allocation", keep[] = "keep";
  char* argv[] = {prog, flag, keep, nullptr};
  int argc = 3;
  v8::V8::SetFlagsFromCommandLine(&argc, argv, true);
  if (!scripting::internal::LibnodeMapped()) Fail("the call did not load V8");
  if (argc != 2 || std::strcmp(argv[0], "prog") != 0 || std::strcmp(argv[1], "keep") != 0) {
    Fail("the arguments did not reach V8 as given");
  }
  if (std::strncmp(v8::V8::GetVersion(), "10.", 3) != 0) Fail("the version did not come from V8 10");
  if (auto err = scripting::internal::LoadLibnode(); err) Fail(err.Text().c_str());
}

TEST(LibnodeDeathTest, NothingOfV8IsMappedBeforeTheFirstScript) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FirstScript();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LibnodeDeathTest, TheFirstCallLoadsV8AndKeepsItsArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FirstCallThroughAStandIn();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
