// The file helpers of the configuration routes: safe names, exclusive 0600
// files beneath the data directory, and the spreadsheet conversion with its
// row cap (the route answers "Excel conversion failed" past it). The
// spreadsheet's content is read by openpyxl in the served test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apps/market_proxy/routes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace mp = market_proxy;

TEST(SafeFileName, KeepsABaseNameOfSafeCharacters) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"DATA.CSV", "DATA.CSV"},
           {"../../etc/passwd", "passwd"},
           {"C:\\Users\\me\\candles.parquet", "candles.parquet"},
           {"my file (1).csv", "my_file__1_.csv"},
           {"BTC/USDT_1h.csv", "USDT_1h.csv"},
           {"naïve.csv", "na__ve.csv"},
           {"..", "file"},
           {"dir/", "file"},
           {"", "file"},
           {std::string(300, 'a') + ".csv", std::string(mp::kMaxFileNameLength - 4, 'a') + ".csv"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mp::SafeFileName(c.in), c.want);
  }
}

TEST(CreateExclusive, MakesAPrivateNewFileOrNothing) {
  testsupport::TempDir dir;
  auto p = mp::CreateExclusive(dir.Path(), "export_BTC_1.csv");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(mp::CreateExclusive(dir.Path(), "export_BTC_1.csv").ok());  // never over an existing file
  std::filesystem::create_symlink("/tmp", dir / "out");
  EXPECT_FALSE(mp::CreateExclusive(dir.Path(), "out/x.csv").ok());  // nor through a link out of the directory
  EXPECT_FALSE(mp::CreateExclusive(dir.Path(), "../x.csv").ok());
}

TEST(ConvertCSVToExcel, RefusesMoreRowsThanASheetHoldsAndLeavesNoFile) {
  testsupport::TempDir dir;
  const std::string csv = dir / "x.csv";
  {
    std::ofstream f(csv);
    f << "openTime,open,high,low,close,volume\n";
    for (int i = 0; i < 9; ++i) f << "2024-01-01 00:0" << i << ":00+00,1,2,0.5,1.5,\"1,5\"\n";
  }
  // As the export route does it: the private file first, then the workbook into it.
  auto xlsx = mp::CreateExclusive(dir.Path(), "ok.xlsx");
  ASSERT_TRUE(xlsx.ok());
  EXPECT_FALSE(mp::ConvertCSVToExcel(csv, *xlsx, 10));
  struct stat st {};
  ASSERT_EQ(::stat(xlsx->c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto err = mp::ConvertCSVToExcel(csv, dir / "big.xlsx", 9);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to set cell value: ", 0), 0u) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "big.xlsx"));
  EXPECT_EQ(mp::ConvertCSVToExcel(dir / "missing.csv", dir / "m.xlsx").Text().rfind("failed to open CSV file: ", 0),
            0u);
}

}  // namespace
