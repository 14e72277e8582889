// Decoding and validating a typical request body, and writing a typical reply.
#include <benchmark/benchmark.h>

#include "global/rec.hpp"
#include "global/resp.hpp"
#include "global/validate.hpp"

namespace {

struct SignUpRequest {
  std::string Username;
  std::string Email;
  std::string Password;
  bool RememberMe = false;
  std::vector<std::string> Apps;
  static void Describe(rec::Record<SignUpRequest>& r) {
    r.Field("Username", &SignUpRequest::Username).Json("username").Rules("required,username");
    r.Field("Email", &SignUpRequest::Email).Json("email").Rules("required,email");
    r.Field("Password", &SignUpRequest::Password).Json("password").Rules("required,password");
    r.Field("RememberMe", &SignUpRequest::RememberMe).Json("rememberMe");
    r.Field("Apps", &SignUpRequest::Apps).Json("apps").Rules("omitempty,dive,min=3");
  }
};

constexpr std::string_view kBody =
    R"({"username":"alice_trader","email":"alice@example.com","password":"Sup3r-secret!",)"
    R"("rememberMe":true,"apps":["brimel_chat","market_proxy"]})";

void BM_DecodeAndValidate(benchmark::State& state) {
  const auto& v = global::Validator::Shared();
  for (auto _ : state) {
    SignUpRequest req;
    auto err = rec::FromJSON(kBody, req);
    auto failures = v.Struct(req);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(failures);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(BM_DecodeAndValidate);

void BM_EncodeReply(benchmark::State& state) {
  SignUpRequest req;
  (void)rec::FromJSON(kBody, req);
  for (auto _ : state) {
    std::string body = global::OkBody(req);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeReply);

}  // namespace
