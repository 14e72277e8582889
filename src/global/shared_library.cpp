#include "global/shared_library.hpp"

#include <dlfcn.h>

#include <string>

namespace global {

Result<void*> OpenSharedLibrary(std::initializer_list<std::string_view> names) {
  std::string why = "no library named";
  for (std::string_view name : names) {
    const std::string path(name);
    if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    const char* e = ::dlerror();
    why = e != nullptr ? std::string(e) : path;
  }
  return Error::New(why);
}

}  // namespace global
