#pragma once
// The test modules, built from testdata/*.wat by wat2wasm, and modules a
// test writes as text and assembles with wat2wasm on the spot.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

/// The binary of the WebAssembly text `wat` (wat2wasm with `flags`); empty,
/// with a test failure, when wat2wasm refuses it.
inline std::string Assemble(const std::string& wat, const std::string& flags = "") {
  namespace fs = std::filesystem;
  static int counter = 0;
  const fs::path base = fs::temp_directory_path() /
                        ("wasmtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const fs::path text = base.string() + ".wat", binary = base.string() + ".wasm";
  std::ofstream(text) << wat;
  const std::string cmd = std::string(WAT2WASM_PATH) + " " + flags + " " + text.string() + " -o " + binary.string();
  const int rc = std::system(cmd.c_str());
  std::ifstream in(binary, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  std::error_code ec;
  fs::remove(text, ec);
  fs::remove(binary, ec);
  if (rc != 0) ADD_FAILURE() << "wat2wasm refused the module: " << wat.substr(0, 200);
  return rc == 0 ? out.str() : std::string();
}

/// `piece` written `n` times.
inline std::string Repeat(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace wasmtest
