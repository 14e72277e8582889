#include "web/app.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "web/internal/core.hpp"
#include "web/internal/server.hpp"

namespace web {

using internal::Access;
using internal::AppCore;
using internal::Exchange;
using internal::GroupState;

namespace internal {

namespace http = boost::beast::http;

std::string_view StatusText(int code) {
  std::string_view s = http::obsolete_reason(static_cast<http::status>(code));
  return s;
}

namespace {

std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  if (out.empty()) out = "/";
  return out;
}

void DefaultErrorHandler(Ctx& c) {
  c.SendString(std::string(StatusText(c.StatusCode())));
}

}  // namespace

void Exchange::Prepare() {
  std::string_view target = req.target();
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  // Absolute-form targets ("http://host/path") route by their path.
  if (!raw_path.empty() && raw_path.front() != '/') {
    auto scheme = raw_path.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
  }
  if (raw_path.empty()) raw_path = "/";
  this->raw_path = raw_path;
  if (raw_path.find('%') == std::string_view::npos) {
    path.assign(raw_path);
  } else {
    path = PercentDecode(raw_path);
  }
  if (path.empty()) path = "/";
}

AppCore::AppCore(AppOptions options) : options_(options) {
  root = std::make_shared<GroupState>();
  root->core = this;
  error_handler = DefaultErrorHandler;
}

AppCore::~AppCore() = default;

void AppCore::AddRoute(GroupState& group, std::string_view method, std::string_view path,
                       std::vector<Handler> handlers) {
  if (frozen_) {
    logging::Errorf("[web] route %s %s added after the server started; ignored", method, path);
    return;
  }
  auto chain = std::make_shared<Chain>(group.middleware);
  for (auto& h : handlers) chain->push_back(std::move(h));
  std::string full = JoinPath(group.prefix, path);
  if (auto err = router.Add(method, full, std::move(chain))) {
    logging::Errorf("[web] cannot add route %s %s: %v", method, full, err);
  }
}

void AppCore::Freeze() {
  router_chain_ = router_middleware;
  router_chain_.push_back([this](Ctx& c) { Dispatch(c); });
  error_chain_ = error_middleware;
  error_chain_.push_back(error_handler ? error_handler : Handler(DefaultErrorHandler));
}

void AppCore::StartServing() { frozen_ = true; }

void AppCore::Dispatch(Ctx& c) {
  Exchange& ex = Access::Of(c);
  auto m = router.Find(ex.req.method_string(), ex.raw_path, ex.params);
  if (!m.route) {
    ex.res.result(static_cast<unsigned>(m.status));
    if (!m.allow.empty()) ex.res.set(http::field::allow, m.allow);
    RunError(c);
    return;
  }
  ex.route = m.route;
  ex.chain = m.route->chain.get();
  ex.index = -1;
  c.Next();
  if (ex.error_pending) RunError(c);
}

void AppCore::RunError(Ctx& c) {
  Exchange& ex = Access::Of(c);
  if (ex.error_handled) return;
  ex.error_handled = true;
  ex.error_pending = false;
  ex.stopped = false;
  ex.chain = &error_chain_;
  ex.index = -1;
  c.Next();
}

void AppCore::Serve(Exchange& ex) {
  ex.core = this;
  ex.Prepare();
  ex.res.version(11);
  ex.res.result(http::status::ok);
  Ctx c(ex);
  ex.chain = &router_chain_;
  ex.index = -1;
  try {
    c.Next();
    // A router-level middleware may have stopped with an error before routing.
    if (ex.error_pending) RunError(c);
  } catch (const std::exception& e) {
    logging::Errorf("[web] handler for %s %s failed: %s", ex.req.method_string(),
                    ex.route ? std::string_view(ex.route->path) : std::string_view("(no route)"), e.what());
    ex.res = {};
    ex.res.result(http::status::internal_server_error);
    ex.file.reset();
    ex.upgrade.reset();
  } catch (...) {
    logging::Errorf("[web] handler for %s failed with an unknown exception", ex.req.method_string());
    ex.res = {};
    ex.res.result(http::status::internal_server_error);
    ex.file.reset();
    ex.upgrade.reset();
  }
  Finalize(ex);
}

void AppCore::Finalize(Exchange& ex) {
  if (ex.upgrade) return;  // the WebSocket handshake writes its own answer
  const unsigned status = ex.res.result_int();
  if (status < 200 || status == 204 || status == 304) {
    ex.res.body().clear();
    ex.file.reset();
  }
  if (ex.file) {
    ex.res.content_length(ex.file->length);
  } else {
    ex.res.prepare_payload();
  }
  if (ex.req.method() == http::verb::head) {
    ex.res.body().clear();
    ex.file.reset();
  }
}

}  // namespace internal

// ---- RouteGroup ----

RouteGroup& RouteGroup::Use(Handler middleware) {
  state_->middleware.push_back(std::move(middleware));
  return *this;
}

RouteGroup RouteGroup::Group(std::string_view prefix) {
  auto child = std::make_shared<GroupState>(*state_);
  child->prefix = internal::JoinPath(state_->prefix, prefix);
  if (child->prefix == "/") child->prefix.clear();
  return RouteGroup(std::move(child));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  state_->core->AddRoute(*state_, method, path, std::move(handlers));
}

const std::string& RouteGroup::Prefix() const { return state_->prefix; }

void RouteGroup::WebSocket(std::string_view path, WsHandlers handlers, WsOptions options) {
  auto route = std::make_shared<const internal::WsRoute>(internal::WsRoute{std::move(handlers), options});
  Handle("GET", path, {[route](Ctx& c) {
           Exchange& ex = Access::Of(c);
           if (!boost::beast::websocket::is_upgrade(ex.req)) {
             c.StopWithStatus(426);
             return;
           }
           ex.upgrade = route;
           ex.ws_client_ip = c.ClientIP();
         }});
}

// ---- App ----

App::App(AppOptions options)
    : core_(std::make_shared<AppCore>(options)), root_(RouteGroup(core_->root)) {}

App::~App() {
  if (core_->server) core_->server->Shutdown(std::chrono::milliseconds(0));
}

void App::UseRouter(Handler middleware) { core_->router_middleware.push_back(std::move(middleware)); }
void App::Use(Handler middleware) { root_.Use(std::move(middleware)); }
RouteGroup App::Group(std::string_view prefix) { return root_.Group(prefix); }
RouteGroup& App::Root() { return root_; }
void App::UseError(Handler middleware) { core_->error_middleware.push_back(std::move(middleware)); }
void App::SetErrorHandler(Handler handler) { core_->error_handler = std::move(handler); }
void App::SetClientAddressResolver(std::function<std::string(Ctx&)> resolver) {
  core_->client_resolver = std::move(resolver);
}
std::vector<RouteInfo> App::Routes() const { return core_->router.Routes(); }

global::Result<std::uint16_t> App::Listen(std::string_view address, ListenOptions options) {
  if (!core_->server) {
    core_->Freeze();
    core_->StartServing();
    core_->server = std::make_unique<internal::Server>(*core_);
  }
  return core_->server->Listen(address, std::move(options));
}

void App::Wait() {
  if (core_->server) core_->server->Wait();
}

global::Error App::Shutdown(std::chrono::milliseconds deadline) {
  if (!core_->server) return {};
  return core_->server->Shutdown(deadline);
}

}  // namespace web
