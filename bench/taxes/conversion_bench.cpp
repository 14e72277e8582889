// Conversion of 100,000 trades over one cached hop on SQLite: each trade
// (quoted in USDT, a route USDT→EUR, the minute's candle already in the
// price cache) is priced and saved the way the conversion job does it,
// against a Python reference (stdlib sqlite3 and decimal) that runs the
// same statements on a copy of the file: the user's routes, the cache row
// and the update of the trade. Both print the sum of the converted values,
// which must agree digit for digit; the job card is not part of either.
//
//   bench_taxes_conversion [trades]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/taxes/conversion.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"

namespace {

namespace fs = std::filesystem;
using taxes::types::Decimal;
constexpr std::uint64_t kUser = 1;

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
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  // No data-source manager: every hop is in the price cache.
  auto datasrc_state = datasrc::InstallState();
  const fs::path dir = fs::temp_directory_path() / ("bench-conversion-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "taxes.db", copy = dir / "reference.db", batched = dir / "reference-batched.db";
  auto opened = db::Open({.dialect = db::Dialect::kSQLite, .dsn = file.string() + std::string(db::kSQLiteParams)});
  if (!opened.ok()) return std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str()), 1;
  db::DB h = *opened;
  taxes::CreateTables(h);
  taxes::CreateTxIndexes(h);
  const global::Time start = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  taxes::types::PriceRoute route{.UserID = kUser, .FromCurrency = "USDT", .ToCurrency = "EUR", .ConnectionID = 7,
                                 .Pair = "USDT/EUR", .Created = start, .Updated = start};
  std::vector<taxes::types::Trade> trades(n);
  std::vector<taxes::types::PricePoint> points;
  for (int i = 0; i < n; ++i) {
    auto& t = trades[i];
    t.UserID = kUser;
    t.TxID = "t" + std::to_string(i);
    t.Ts = start.Add(std::chrono::seconds(i));
    t.Asset = "BTC";
    t.Quote = "USDT";
    t.Amount = *Decimal::Parse("0.0" + std::to_string(i % 997 + 1));
    t.Price = *Decimal::Parse(std::to_string(30000 + i % 5000) + ".25");
    t.Value = *t.Amount.Mul(t.Price);
    t.Status = "imported";
    t.Created = t.Updated = start;
    if (i % 60 == 0) {
      points.push_back({.ConnectionID = 7, .Pair = "USDT/EUR", .TsMinute = t.Ts.UnixMilli(),
                        .Open = *Decimal::Parse("0.9" + std::to_string(1000 + i % 8999)), .Close = Decimal()});
    }
  }
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = tx.Insert(route)) return e;
    if (auto e = tx.InsertMany(points)) return e;
    return tx.InsertMany(trades);
  });
  if (err) return std::fprintf(stderr, "fill: %s\n", err.Text().c_str()), 1;
  (void)h.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  fs::copy_file(file, copy);
  fs::copy_file(file, batched);

  const auto t0 = std::chrono::steady_clock::now();
  auto loaded = h.Find<taxes::types::Trade>("user_id = ? AND (price_c = '0')", {kUser});
  if (!loaded.ok()) return std::fprintf(stderr, "load: %s\n", loaded.error().Text().c_str()), 1;
  int errors = 0;
  std::vector<taxes::types::Trade>& all = *loaded;
  std::size_t saved_to = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto& t = all[i];
    global::Error e = taxes::ConvertTrade(context::Background(), h, kUser, t, "EUR", "open");
    if (e) ++errors;
    t.Status = e ? "error" : "converted";
    t.ConversionError = e ? e.Text() : "";
    t.Updated = global::Time::Now();
    // Stored a batch at a time, as the conversion job does.
    if (i + 1 - saved_to == taxes::kConversionSaveBatch || i + 1 == all.size()) {
      taxes::SaveConversions(h, std::span<const taxes::types::Trade>(all).subspan(saved_to, i + 1 - saved_to),
                             [&](std::size_t, const global::Error&) { ++errors; });
      saved_to = i + 1;
    }
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto sum = h.Query("SELECT value_c FROM taxes_trade WHERE user_id = ?", {kUser});
  Decimal total;
  if (sum.ok()) {
    for (const auto& row : sum->rows) total = total + *Decimal::Parse(row[0].Text());
  }
  h.Close();

  const std::string reference = Run("python3 '" CONVERSION_REFERENCE_PY "' '" + copy.string() + "'");
  const std::string reference_batched = Run("python3 '" CONVERSION_REFERENCE_PY "' '" + batched.string() + "' " +
                                            std::to_string(taxes::kConversionSaveBatch));
  std::printf("trades %d, errors %d\n", n, errors);
  std::printf("conversion: %.3f s, sum of valueC %s\n", ours, total.String().c_str());
  std::printf("python reference, each statement committed: %s", reference.c_str());
  std::printf("python reference, committed in the job's batches: %s", reference_batched.c_str());
  fs::remove_all(dir);
  return 0;
}
