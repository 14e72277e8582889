#include "ratelimit/transport.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <memory>

namespace ratelimit {

using global::Error;

namespace {

std::string URLPath(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  return std::string(parsed->encoded_path());
}

}  // namespace

global::Result<httpclient::HTTPResponse> Transport::RoundTrip(const context::Context& c,
                                                              httpclient::HTTPRequest request) const {
  if (Error err = c.Err()) return err;
  Registry& reg = reg_ != nullptr ? *reg_ : Default();
  Caller caller = CallerFrom(c).value_or(Caller{.Kind = std::string(kSourceBuiltin), .Component = "unknown"});
  Hints hints = HintsFrom(c);

  // The context's deadline caps the request's own limit (0: none).
  if (auto deadline = c.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clk::Default().Now());
    if (left.count() <= 0) return global::errs::kDeadline;
    const auto own = request.timeout.value_or(base_.BaseClient().Options().timeout);
    request.timeout = own.count() > 0 ? std::min(own, left) : left;
  }
  request.should_abort = [c, previous = std::move(request.should_abort)] {
    return c.IsDone() || (previous && previous());
  };

  // Each hop is admitted for its own host and reported once.
  auto held = std::make_shared<PermitPtr>();
  request.before_hop = [&reg, c, caller, hints, held, previous = std::move(request.before_hop)](
                           const httpclient::HopStart& hop) -> Error {
    if (previous) {
      if (Error err = previous(hop)) return err;
    }
    auto permit = reg.Acquire(c, {.Host = NormalizeHost(hop.url),
                                  .Path = URLPath(hop.url),
                                  .Key = hints.key,
                                  .Cost = hints.cost,
                                  .Caller = caller});
    if (!permit.ok()) return permit.error();
    *held = std::move(*permit);
    return {};
  };
  request.after_hop = [c, held, previous = std::move(request.after_hop)](const httpclient::HopEnd& hop) {
    // A transfer aborted because the context ended failed for the context's
    // reason: its deadline counts as a time-out.
    Error err = hop.err && c.IsDone() ? Error::WithCause(hop.err.Text(), c.Err()) : hop.err;
    Done(*held, {.Status = hop.status_code, .Err = err, .Header = hop.headers, .Latency = hop.latency});
    held->reset();
    if (previous) previous(hop);
  };
  auto res = base_.Do(std::move(request));
  if (!res.ok() && c.IsDone() && !res.error().Is(ErrRateLimited)) {
    return Error::WithCause(res.error().Text(), c.Err());
  }
  return res;
}

global::Result<httpclient::HTTPResponse> Client::Do(const context::Context& c,
                                                    httpclient::HTTPRequest request) const {
  if (default_caller_ && !CallerFrom(c)) return transport_.RoundTrip(WithCaller(c, *default_caller_), std::move(request));
  return transport_.RoundTrip(c, std::move(request));
}

Client WrapClient(const httpclient::HTTPClient& client, Registry* reg) {
  httpclient::HTTPClient copy;
  copy.SetBaseClient(client.BaseClient());
  copy.SetBaseURL(client.BaseURL());
  return Client(Transport(std::move(copy), reg), std::nullopt);
}

Client HTTPClient(std::string component, std::optional<std::chrono::milliseconds> timeout) {
  return HTTPClientWithOptions(std::move(component), {.timeout = timeout.value_or(std::chrono::milliseconds(0))});
}

Client HTTPClientWithOptions(std::string component, httpclient::StdHTTPClientOptions options) {
  httpclient::HTTPClient base;
  base.SetBaseClient(httpclient::StdHTTPClient(std::move(options)));
  return Client(Transport(std::move(base), nullptr),
                Caller{.Kind = std::string(kSourceBuiltin), .Component = std::move(component), .Class = std::string(kBackground)});
}

}  // namespace ratelimit
