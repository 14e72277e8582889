// The start every harness shares unless it defines its own: the program's
// logs are silenced, so that a run prints only what libFuzzer reports. A
// harness that needs more at start (a warm cache, a key) defines
// LLVMFuzzerInitialize itself, which takes the place of this weak one, and
// calls fuzz::QuietLogs there.

#include "support/check.hpp"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}
