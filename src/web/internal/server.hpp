#pragma once
// Listeners, I/O threads, connection sessions and graceful shutdown.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "global/error.hpp"
#include "web/app.hpp"

namespace web::internal {

class AppCore;

class Server {
 public:
  explicit Server(AppCore& core);
  ~Server();

  global::Result<std::uint16_t> Listen(std::string_view address, ListenOptions options);
  void Wait();
  global::Error Shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web::internal
