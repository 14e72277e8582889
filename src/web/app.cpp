#include "web/app.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "concurrency/task.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "web/internal/core.hpp"
#include "web/internal/log.hpp"
#include "web/internal/server.hpp"
#include "web/path.hpp"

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

// The path part of a request target as sent, and its query after '?'.
std::string_view TargetPath(std::string_view target, std::string_view* query = nullptr) {
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (query) *query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  // Absolute-form targets ("http://host/path") route by their path.
  if (!raw_path.empty() && raw_path.front() != '/') {
    auto scheme = raw_path.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
  }
  if (raw_path.empty()) raw_path = "/";
  return raw_path;
}

}  // namespace

void Exchange::LoadBody() {
  if (body_state == BodyState::kFailed || !read_body) {
    body_state = BodyState::kFailed;
    throw BodyRefused(400);
  }
  int status = -1;
  auto read = std::move(read_body);
  read_body = nullptr;
  concurrency::Suspend([&](const concurrency::Wake& wake) {
    read([&status, wake](int s) {
      status = s;
      wake();
    });
  });
  if (status == 0) {
    body_state = BodyState::kIn;
    return;
  }
  body_state = BodyState::kFailed;
  throw BodyRefused(status > 0 ? status : 400);
}

void Exchange::Prepare() {
  std::string_view raw_path = TargetPath(req.target(), &raw_query);
  this->raw_path = raw_path;
  if (routed) return;
  auto normalized = NormalizePath(raw_path);
  if (normalized.ok()) {
    path = std::move(normalized).value();
    path_error = {};
  } else {
    path = "/";
    path_error = normalized.error();
  }
}

AppCore::AppCore(AppOptions options) : options_(options) {
  root = std::make_shared<GroupState>();
  root->core = this;
  groups.push_back(root);
  error_handler = DefaultErrorHandler;
}

AppCore::~AppCore() = default;

void AppCore::AddRoute(GroupState& group, std::string_view method, std::string_view path,
                       std::vector<Handler> handlers, RouteOptions options) {
  std::string full = JoinPath(group.prefix, path);
  if (frozen_) {
    // Routes are read without locks once serving starts: a late route is a
    // programming error that would otherwise go unnoticed until a request.
    Log().Fatalf("route %s %s added after the server started", method, full);
    return;
  }
  Changed();
  auto chain = std::make_shared<Chain>(group.middleware);
  for (auto& h : handlers) chain->push_back(std::move(h));
  if (auto err = router.Add(method, full, std::move(chain), options.max_body, options.quick,
                                options.too_large_status); err && !registration_error_) {
    registration_error_ = global::Errorf("cannot register route %s %s: %w", method, full, err);
    Log().Errorf("%v", registration_error_);
  }
}

RoutePlan AppCore::PlanFor(std::string_view method, std::string_view target) const {
  // The same normalised path the router reads when the request is served.
  RoutePlan plan{.max_body = options_.max_body_bytes};
  auto path = NormalizePath(TargetPath(target));
  if (!path.ok()) {
    plan.path = "/";
    plan.path_error = path.error();
    return plan;
  }
  plan.path = std::move(path).value();
  plan.match = router.Find(method, plan.path, plan.params);
  if (const RouteEntry* route = plan.match.route) {
    if (route->max_body != 0) plan.max_body = route->max_body;
    plan.quick = route->quick;
    plan.too_large_status = route->too_large_status;
  }
  return plan;
}

void AppCore::Adopt(Exchange& ex, RoutePlan&& plan) {
  ex.path = std::move(plan.path);
  ex.path_error = std::move(plan.path_error);
  ex.params = std::move(plan.params);
  ex.route = plan.match.route;
  if (!ex.route) {
    ex.miss_status = plan.match.status;
    ex.miss_allow = std::move(plan.match.allow);
  }
  ex.routed = true;
}

void AppCore::Freeze() {
  router_chain_ = router_middleware;
  router_chain_.push_back([this](Ctx& c) { Dispatch(c); });
  error_chain_ = error_middleware;
  error_chain_.push_back(error_handler ? error_handler : Handler(DefaultErrorHandler));
  // A miss ends its group's chain with the 404/405 answer.
  Handler miss = [](Ctx& c) {
    Exchange& ex = Access::Of(c);
    ex.res.result(static_cast<unsigned>(ex.miss_status));
    ex.res.body().clear();
    ex.file.reset();
    ex.stream = nullptr;
    ex.DropPieces();
    if (!ex.miss_allow.empty()) ex.fields.Set("Allow", ex.miss_allow);
    ex.stopped = true;
    ex.error_pending = true;
  };
  // Of several groups with one prefix, the first made answers the misses
  // under it: later ones add middleware for their own routes (the browser
  // socket's token check on a group over the root), which must not decide
  // what an unknown path of the whole prefix gets.
  miss_chains_.clear();
  for (const auto& group : groups) {
    bool seen = false;
    for (const auto& [prefix, chain] : miss_chains_) seen = seen || prefix == group->prefix;
    if (seen) continue;
    Chain chain = group->middleware;
    chain.push_back(miss);
    miss_chains_.emplace_back(group->prefix, std::move(chain));
  }
  std::stable_sort(miss_chains_.begin(), miss_chains_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void AppCore::FreezeIfChanged() {
  std::lock_guard lock(freeze_mu_);
  const auto now = registrations_.load(std::memory_order_relaxed);
  if (frozen_at_ == now) return;
  Freeze();
  frozen_at_ = now;
}

void AppCore::StartServing() { frozen_ = true; }

const Chain& AppCore::MissChainFor(std::string_view path) const {
  for (const auto& [prefix, chain] : miss_chains_) {
    if (prefix.empty()) return chain;
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) return chain;
  }
  return miss_chains_.back().second;  // the root group has the empty prefix
}

void AppCore::Dispatch(Ctx& c) {
  Exchange& ex = Access::Of(c);
  if (!ex.routed) {
    auto m = router.Find(ex.req.method_string(), ex.path, ex.params);
    if (!m.route) {
      ex.miss_status = m.status;
      ex.miss_allow = std::move(m.allow);
    }
    ex.route = m.route;
  }
  if (!ex.route) {
    // The group's middleware decides first (an access check answers 403 for
    // any path under its prefix, routed or not); what passes gets 404/405.
    ex.chain = &MissChainFor(ex.path);
  } else {
    ex.chain = ex.route->chain.get();
  }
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
  if (ex.path_error) {
    // Nothing reads a path that has no one form: no middleware, no route.
    Log().Debugf("refused request target from %s: %v", ex.remote_addr, ex.path_error);
    ex.res.result(http::status::bad_request);
    RunError(c);
    Finalize(ex);
    return;
  }
  ex.chain = &router_chain_;
  ex.index = -1;
  try {
    c.Next();
    // A router-level middleware may have stopped with an error before routing.
    if (ex.error_pending) RunError(c);
  } catch (const BodyRefused& r) {
    Log().Debugf("body of %s %s from %s refused with %d", ex.req.method_string(), ex.path, ex.remote_addr, r.status);
    ex.ResetResponse();
    ex.res.result(static_cast<unsigned>(r.status));
    ex.res.body() = std::string(StatusText(r.status));
    ex.fields.Set("Content-Type", "text/plain; charset=utf-8");
    ex.file.reset();
    ex.stream = nullptr;
    ex.DropPieces();
    ex.upgrade.reset();
  } catch (const std::exception& e) {
    Log().Errorf("handler for %s %s failed: %s", ex.req.method_string(),
                 ex.route ? std::string_view(ex.route->path) : std::string_view("(no route)"), e.what());
    ex.ResetResponse();
    ex.res.result(http::status::internal_server_error);
    ex.file.reset();
    ex.stream = nullptr;
    ex.DropPieces();
    ex.upgrade.reset();
  } catch (...) {
    Log().Errorf("handler for %s failed with an unknown exception", ex.req.method_string());
    ex.ResetResponse();
    ex.res.result(http::status::internal_server_error);
    ex.file.reset();
    ex.stream = nullptr;
    ex.DropPieces();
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
    ex.stream = nullptr;
    ex.DropPieces();
  }
  // A HEAD answer to a chunked body says nothing of its length.
  if (ex.req.method() == http::verb::head) ex.stream = nullptr;
  if (ex.stream) {
    ex.res.chunked(true);
  } else if (ex.file) {
    ex.res.content_length(ex.file->length);
  } else if (!ex.pieces.empty()) {
    ex.res.content_length(ex.pieces_bytes);
  } else {
    ex.res.prepare_payload();
  }
  if (ex.req.method() == http::verb::head) {
    ex.res.body().clear();
    ex.file.reset();
    ex.DropPieces();
  }
}

}  // namespace internal

// ---- RouteGroup ----

RouteGroup& RouteGroup::Use(Handler middleware) {
  state_->core->Changed();
  state_->middleware.push_back(std::move(middleware));
  return *this;
}

RouteGroup RouteGroup::Group(std::string_view prefix) {
  auto child = std::make_shared<GroupState>(*state_);
  child->prefix = internal::JoinPath(state_->prefix, prefix);
  if (child->prefix == "/") child->prefix.clear();
  child->core->groups.push_back(child);
  child->core->Changed();
  return RouteGroup(std::move(child));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers,
                        RouteOptions options) {
  state_->core->AddRoute(*state_, method, path, std::move(handlers), options);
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

global::Result<std::uint64_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return global::Errorf("reading the descriptor limit: %s", std::strerror(errno));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return global::Errorf("raising the descriptor limit from %d to %d: %s", std::uint64_t{lim.rlim_cur},
                            std::uint64_t{lim.rlim_max}, std::strerror(errno));
    }
    lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::uint64_t{0} : std::uint64_t{lim.rlim_cur};
}

App::App(AppOptions options)
    : core_(std::make_shared<AppCore>(options)), root_(RouteGroup(core_->root)) {}

App::~App() {
  if (core_->server) core_->server->Shutdown(std::chrono::milliseconds(0));
}

void App::UseRouter(Handler middleware) {
  core_->Changed();
  core_->router_middleware.push_back(std::move(middleware));
}
void App::Use(Handler middleware) { root_.Use(std::move(middleware)); }
RouteGroup App::Group(std::string_view prefix) { return root_.Group(prefix); }
RouteGroup& App::Root() { return root_; }
void App::UseError(Handler middleware) {
  core_->Changed();
  core_->error_middleware.push_back(std::move(middleware));
}
void App::SetErrorHandler(Handler handler) {
  core_->Changed();
  core_->error_handler = std::move(handler);
}
void App::SetClientAddressResolver(std::function<std::string(Ctx&)> resolver) {
  core_->client_resolver = std::move(resolver);
}
std::vector<RouteInfo> App::Routes() const { return core_->router.Routes(); }

global::Result<std::uint16_t> App::Listen(std::string_view address, ListenOptions options) {
  if (auto err = core_->RegistrationError(); err) return err;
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
