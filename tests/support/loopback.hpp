#pragma once
// Ports on 127.0.0.1 for tests that start servers: a port that was free a
// moment ago, and a listening socket that keeps a port taken for as long as
// the object lives.

namespace testsupport {

/// A port on 127.0.0.1 that nothing listens on, for tests where the code
/// under test needs a fixed port: below the system's ephemeral ports and
/// claimed for the rest of this process through a lock file, so neither an
/// outgoing connection nor a parallel test process takes it, also while a
/// server that listened on it is stopped and started again. 0 when no
/// socket could be bound.
int FreeLoopbackPort();
/// The same from the `count` ports starting at `first`; a port the system
/// picks when all of them are claimed.
int FreeLoopbackPortIn(int first, int count);

/// A TCP socket bound to 127.0.0.1 and not listening, for tests whose dial
/// must fail: the kernel refuses every connection to the port, and no other
/// test can take the port while the object lives (a port from
/// FreeLoopbackPort can be taken by a parallel test between the check and
/// the dial).
class RefusingLoopbackPort {
 public:
  /// Throws std::runtime_error when the socket cannot be bound.
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// A TCP socket bound to 127.0.0.1 on a port of the system's choice and
/// listening, closed when the object goes away. Connections are never
/// accepted; the kernel queues them up to the backlog.
class LoopbackListener {
 public:
  /// Throws std::runtime_error when the socket cannot be bound or listen.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
