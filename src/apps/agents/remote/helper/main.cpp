// agent-helper: serves the agents' file and command requests on a user's
// machine over its standard input and output. One self-contained file,
// linked statically, so it runs wherever the server copies it.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/agents/remote/helper/server.hpp"

namespace {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  namespace helper = agents::remote::helper;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%.*s\n", static_cast<int>(helper::kHelperVersion.size()), helper::kHelperVersion.data());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) {
    // A closed pipe is a write error here, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    return helper::Serve(0, 1, HomeDir());
  }
  std::fprintf(stderr, "usage: %s --serve | --version\n", argv[0]);
  return 2;
}
