#pragma once
// The test modules, built from testdata/*.wat by wat2wasm.

#include <fstream>
#include <sstream>
#include <string>

namespace wasmtest {

inline std::string ModuleBytes(const std::string& name) {
  std::ifstream in(std::string(WASM_TESTDATA_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace wasmtest
