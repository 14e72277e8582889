// terminal-landlock-helper: the native sandbox's confined child on its own.
#include "apps/agents/exec/helper.hpp"

int main(int argc, char** argv) {
  if (auto status = agents::exec::RunHelperMode(argc, argv)) return *status;
  return 2;  // started without the helper argument
}
