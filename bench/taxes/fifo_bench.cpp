// The FIFO lot books against a Python decimal reference of the same
// sequence: 1,000,000 lots over 1,000 books, added in time order, then
// disposals that consume every book to its end. Both sides time only the
// adds and the disposals (the values are made beforehand) and print their
// totals, which must agree digit for digit. Lots are handed over to the
// books as the host functions hand over the lots they build from requests.
//
//   bench_taxes_fifo [lots] [books]

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apps/taxes/fifo/fifo.hpp"

namespace {

struct Gen {
  std::uint64_t x;
  std::uint64_t Next() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  }
};

fifo::Decimal Dec(std::uint64_t digits, std::int32_t scale) {
  return fifo::Decimal(decimal::Decimal::FromParts(false, std::to_string(digits), -scale));
}

// Minor page faults of the process so far: first touches of fresh memory.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

std::string Run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t lots = argc > 1 ? std::stoll(argv[1]) : 1'000'000;
  const std::int64_t books = argc > 2 ? std::stoll(argv[2]) : 1'000;

  Gen g{42};
  std::vector<fifo::Lot> adds;
  std::vector<std::size_t> add_book;
  adds.reserve(lots);
  for (std::int64_t i = 0; i < lots; ++i) {
    fifo::Lot l;
    l.ID = "L" + std::to_string(i);
    l.Ts = global::Time::FromUnix(1'700'000'000 + i * 60);
    l.Amount = Dec(g.Next() % 100'000'000 + 1, 6);
    l.Remaining = l.Amount;
    l.CostBasis = Dec(g.Next() % 10'000'000 + 1, 2);
    l.Fee = Dec(g.Next() % 1000, 4);
    adds.push_back(std::move(l));
    add_book.push_back(static_cast<std::size_t>(i % books));
  }
  std::vector<fifo::Decimal> disposals;
  for (std::int64_t i = 0; i < 4 * lots / books + 64; ++i) disposals.push_back(Dec(g.Next() % 300'000'000 + 1, 6));
  const global::Time end = global::Time::FromUnix(1'700'000'000 + lots * 60);

  const long faults_before = MinorFaults();
  const auto start = std::chrono::steady_clock::now();
  std::vector<fifo::Engine> engines;
  engines.reserve(books);
  for (std::int64_t b = 0; b < books; ++b) engines.emplace_back("acc" + std::to_string(b), "BTC");
  for (std::size_t i = 0; i < adds.size(); ++i) engines[add_book[i]].AddLot(std::move(adds[i]));
  const auto added = std::chrono::steady_clock::now();
  std::int64_t matches = 0;
  fifo::Decimal matched, cost, fee, unmatched;
  std::size_t k = 0;
  for (auto& e : engines) {
    for (;;) {
      fifo::DisposalResult r = e.Dispose(end, disposals[k++ % disposals.size()]);
      matches += static_cast<std::int64_t>(r.Matches.size());
      matched = matched + r.MatchedAmount;
      for (const auto& m : r.Matches) {
        cost = cost + m.CostBasis;
        fee = fee + m.Fee;
      }
      if (r.UnmatchedAmount.IsPositive()) {
        unmatched = unmatched + r.UnmatchedAmount;
        break;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long faults = MinorFaults() - faults_before;
  char totals[1024];
  std::snprintf(totals, sizeof totals, "totals %lld %s %s %s %s", static_cast<long long>(matches),
                matched.String().c_str(), cost.String().c_str(), fee.String().c_str(), unmatched.String().c_str());

  const std::string ref = Run("python3 " FIFO_REFERENCE_PY " " + std::to_string(lots) + " " + std::to_string(books));
  double ref_seconds = 0;
  std::sscanf(ref.c_str(), "seconds %lf", &ref_seconds);
  const auto nl = ref.find('\n');
  std::string ref_totals = nl == std::string::npos ? "" : ref.substr(nl + 1);
  while (!ref_totals.empty() && ref_totals.back() == '\n') ref_totals.pop_back();

  std::printf("lots %lld books %lld\n", static_cast<long long>(lots), static_cast<long long>(books));
  std::printf("engine   %.3f s  %s (adds %.3f s, %ld minor page faults)\n", seconds, totals,
              std::chrono::duration<double>(added - start).count(), faults);
  std::printf("python   %.3f s  %s\n", ref_seconds, ref_totals.c_str());
  const bool equal = ref_totals == totals;
  std::printf("ratio python/engine %.2f, totals %s\n", seconds > 0 ? ref_seconds / seconds : 0.0,
              equal ? "equal" : "DIFFER");
  return equal ? 0 : 1;
}
