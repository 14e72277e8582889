// The test programs of this directory are also the tool bridge's shim, as
// the server's executable is: the bridge offers the running program in shim
// mode to the agent, so the mode is dispatched before the tests run.

#include <gmock/gmock.h>

#include "acpruntime/bridge.hpp"

int main(int argc, char** argv) {
  if (auto status = acpruntime::RunShimMode(argc, argv)) return *status;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
