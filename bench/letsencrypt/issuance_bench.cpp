// One HTTP-01 issuance against pebble (register, order, challenge, finalize,
// chain download) beside its floor: making the RSA-2048 key and the
// certificate request alone.

#include <benchmark/benchmark.h>

#include "letsencrypt/acme.hpp"
#include "letsencrypt/http01.hpp"
#include "letsencrypt/internal/pki.hpp"
#include "letsencrypt/pebble.hpp"

namespace {

void BM_KeyAndRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto req = letsencrypt::internal::NewCertificateRequest({"bench.example", "www.bench.example"});
    if (!req.ok()) state.SkipWithError(req.error().Text().c_str());
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_KeyAndRequest)->Unit(benchmark::kMillisecond);

void BM_HTTP01Issuance(benchmark::State& state) {
  acmetest::Pebble& pebble = acmetest::Pebble::Get();
  if (!pebble.Available()) {
    state.SkipWithError(pebble.Reason().c_str());
    return;
  }
  auto key = letsencrypt::internal::AccountKey::Generate();
  int n = 0;
  for (auto _ : state) {
    letsencrypt::acme::Client ca(
        {.directory_url = pebble.DirectoryURL(), .ca_file = pebble.ListenerCertFile(), .key = &*key});
    letsencrypt::HTTP01Solver solver(std::to_string(pebble.HTTPPort()), "127.0.0.1");
    if (auto err = ca.Register(context::Background(), "bench@example.org")) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    // A new name each time, so no authorisation is reused.
    const std::string name = "n" + std::to_string(++n) + ".bench.example";
    auto issued = ca.Obtain(context::Background(), {name, "www." + name}, solver);
    if (!issued.ok()) {
      state.SkipWithError(issued.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(issued);
  }
}
BENCHMARK(BM_HTTP01Issuance)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
