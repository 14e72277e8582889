#pragma once
// A private PostgreSQL 15 server for the test run: a temporary data
// directory (under TMPDIR, else /tmp) owned by the user postgres, a free
// port on 127.0.0.1, the unix socket in the temporary directory. Started on
// first use, stopped when the test program ends. Where the binaries are
// installed and the server still does not start, the test program ends
// with exit status 1 and the reason on standard error.

#include <string>

namespace testsupport {

class PgServer {
 public:
  /// The running server, started on first call. Thread-safe.
  static PgServer& Get();

  /// True when the server runs; false only where the binaries are not
  /// installed, and Reason() says so.
  bool Available() const { return available_; }
  const std::string& Reason() const { return reason_; }
  /// key=value connection string of the superuser database.
  std::string DSN() const;
  /// The same as a URL.
  std::string URL() const;
  int Port() const { return port_; }

  void Stop();

 private:
  PgServer();
  ~PgServer();
  bool Start();

  bool available_ = false;
  std::string reason_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace testsupport
