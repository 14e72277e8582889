#include "web/websocket.hpp"

namespace web {

WsConn::WsConn(std::shared_ptr<internal::WsTransport> transport, std::string client_ip, web::Locals locals)
    : transport_(std::move(transport)), client_ip_(std::move(client_ip)), locals_(std::move(locals)) {}

bool WsConn::Send(std::string data, WsType type) { return transport_->Send(std::move(data), type); }

void WsConn::Close(int code, std::string reason) { transport_->Close(code, std::move(reason)); }

bool WsConn::IsOpen() const { return transport_->IsOpen(); }

std::any WsConn::Locals(std::string_view key) const {
  std::lock_guard lk(mu_);
  const std::any* v = locals_.Named(key);
  return v != nullptr ? *v : std::any();
}

void WsConn::SetLocals(std::string key, std::any value) {
  std::lock_guard lk(mu_);
  locals_.SetNamed(std::move(key), std::move(value));
}

}  // namespace web
