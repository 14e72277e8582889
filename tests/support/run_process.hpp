#pragma once
// Runs an outside program for interoperability checks (openssl, sqlite3,
// python3, node peers, ...) through childproc: arguments passed as they are
// (no shell, no PATH look-up), this process's environment as it is at the
// call, `input` on its standard input, standard output captured, standard
// error discarded.

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status; -1 when it could not start or a signal ended it
  std::string out;  // without trailing line ends
};

/// `argv[0]` is the program's absolute path. Input and output are moved at
/// the same time, so a child that answers before it has read all of its
/// input cannot stall both ends; one that exits without reading it does not
/// end the test program with SIGPIPE.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace testsupport
