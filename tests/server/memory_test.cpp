// The heap trimmer gives memory back after a burst.
#include "server/memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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
// pages back.
TEST(Trimmer, ResidentMemoryComesBackAfterABurst) {
  constexpr std::size_t kBlock = 16 << 10;  // below the mmap threshold: from the heap
  constexpr std::size_t kBlocks = (96u << 20) / kBlock;
  std::vector<char*> blocks, pins;
  blocks.reserve(kBlocks);
  pins.reserve(kBlocks / 8);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    char* p = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kBlock);  // touched, so resident
    blocks.push_back(p);
    if (i % 8 == 7) pins.push_back(static_cast<char*>(std::malloc(64)));
  }
  for (char* p : blocks) std::free(p);
  const std::size_t before = Resident();

  Trimmer t(std::size_t{32} << 20);
  EXPECT_TRUE(t.CheckOnce());
  const std::size_t after = Resident();
  EXPECT_GT(before, after + (64u << 20)) << "resident before " << (before >> 20) << " MiB, after " << (after >> 20)
                                         << " MiB";
  for (char* p : pins) std::free(p);
}

}  // namespace
}  // namespace server
