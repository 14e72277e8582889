#include "scripting/internal/libnode.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "global/format.hpp"
#include "global/shared_library.hpp"

// From the generated stand-ins: one slot per V8 function, their count, and
// their names one after another, each ending in a NUL.
extern "C" {
extern void* terminal_libnode_slots[];
extern const std::size_t terminal_libnode_count;
extern const char terminal_libnode_names[];
void terminal_libnode_bind();
}

namespace scripting::internal {
namespace {

struct Loaded {
  std::once_flag once;
  global::Error err;
};

Loaded& State() {
  static Loaded* state = new Loaded();  // the library stays mapped until exit
  return *state;
}

}  // namespace

global::Error LoadLibnode() {
  Loaded& s = State();
  std::call_once(s.once, [&s] {
    // The build's copy first, then the loader's search path.
    auto lib = global::OpenSharedLibrary({TERMINAL_LIBNODE_LIBRARY, "libnode.so.108"});
    if (!lib.ok()) {
      s.err = global::Errorf("scripting: cannot load V8: %v", lib.error());
      return;
    }
    void* h = *lib;
    const char* name = terminal_libnode_names;
    for (std::size_t i = 0; i < terminal_libnode_count; ++i) {
      void* fn = ::dlsym(h, name);
      if (fn == nullptr) {
        s.err = global::Errorf("scripting: V8's library lacks %s", std::string(name));
        return;
      }
      // Other threads may be jumping through the table already.
      __atomic_store_n(&terminal_libnode_slots[i], fn, __ATOMIC_RELEASE);
      name += std::strlen(name) + 1;
    }
  });
  return s.err;
}

bool LibnodeMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libnode.so") != std::string::npos) return true;
  }
  return false;
}

}  // namespace scripting::internal

// Called by a stand-in's first jump, with the caller's arguments saved.
extern "C" void terminal_libnode_bind() {
  if (auto err = scripting::internal::LoadLibnode(); err) {
    std::fprintf(stderr, "terminal: a V8 call needs its library: %s\n", err.Text().c_str());
    std::abort();
  }
}
