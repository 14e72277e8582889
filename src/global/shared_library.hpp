#pragma once
// Opening a shared library that the program calls through functions looked
// up at run time (V8, DuckDB, libvips): the build's own copy first, then a
// name for the loader's search path.
//
//   auto h = global::OpenSharedLibrary({TERMINAL_DUCKDB_LIBRARY, "libduckdb.so"});
//   if (!h.ok()) return h.error();
//   auto fn = ::dlsym(*h, "duckdb_open");

#include <initializer_list>
#include <string_view>

#include "global/error.hpp"

namespace global {

/// The handle of the first of `names` the dynamic loader opens, bound at
/// once and kept local (RTLD_NOW | RTLD_LOCAL); it stays open to the
/// process's end. An error with the loader's reason for the last name when
/// none opens.
Result<void*> OpenSharedLibrary(std::initializer_list<std::string_view> names);

}  // namespace global
