// The heap trimmer gives memory back after a burst.
#include "server/memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace server {
namespace {

// Resident set size of this process, in bytes.
std::size_t Resident() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Trimmer, TrimsOnlyAboveTheThreshold) {
  std::size_t free_bytes = 0;
  int trims = 0;
  Trimmer t(1000, {.free_bytes = [&] { return free_bytes; }, .trim = [&] { ++trims; return true; }});
  for (std::size_t f : {0, 999, 1000}) {
    free_bytes = f;
    EXPECT_FALSE(t.CheckOnce()) << f;
  }
  free_bytes = 1001;
  EXPECT_TRUE(t.CheckOnce());
  EXPECT_EQ(trims, 1);
}

// A burst leaves 96 MiB of freed blocks between small blocks still in use
// (as a burst of requests leaves its long-lived allocations behind), so the
// allocator cannot shrink the heap by itself; the trimmer hands the free
// pages back. Returns the process exit code: 0 when the memory came back.
int BurstThenTrim() {
  constexpr std::size_t kBlock = 16 << 10;  // below the mmap threshold: from the heap
  constexpr std::size_t kBlocks = (96u << 20) / kBlock;
  std::vector<char*> blocks, pins;
  blocks.reserve(kBlocks);
  pins.reserve(kBlocks / 8);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    char* p = static_cast<char*>(std::malloc(kBlock));
    if (p == nullptr) return 2;
    std::memset(p, 1, kBlock);  // touched, so resident
    blocks.push_back(p);
    if (i % 8 == 7) pins.push_back(static_cast<char*>(std::malloc(64)));
  }
  for (char* p : blocks) std::free(p);
  const std::size_t before = Resident();
  Trimmer t(std::size_t{32} << 20);
  const bool trimmed = t.CheckOnce();
  const std::size_t after = Resident();
  std::fprintf(stderr, "trimmed %d, resident before %zu MiB, after %zu MiB\n", trimmed ? 1 : 0, before >> 20,
               after >> 20);
  for (char* p : pins) std::free(p);
  return trimmed && before > after + (64u << 20) ? 0 : 1;
}

// In a process of its own (the test binary started again for this case
// alone), so that neither the heap nor the threads the earlier cases left
// behind decide what the allocator can give back.
TEST(Trimmer, ResidentMemoryComesBackAfterABurst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(BurstThenTrim()), ::testing::ExitedWithCode(0), "trimmed 1");
}

}  // namespace
}  // namespace server
