#include "web/websocket.hpp"

namespace web {

WsConn::WsConn(std::shared_ptr<internal::WsTransport> transport, std::string client_ip,
               std::vector<std::pair<std::string, std::any>> locals)
    : transport_(std::move(transport)), client_ip_(std::move(client_ip)), locals_(std::move(locals)) {}

bool WsConn::Send(std::string data, WsType type) { return transport_->Send(std::move(data), type); }

void WsConn::Close(int code, std::string reason) { transport_->Close(code, std::move(reason)); }

bool WsConn::IsOpen() const { return transport_->IsOpen(); }

std::any WsConn::Locals(std::string_view key) const {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : locals_)
    if (k == key) return v;
  return {};
}

void WsConn::SetLocals(std::string key, std::any value) {
  std::lock_guard lk(mu_);
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::move(key), std::move(value));
}

}  // namespace web
