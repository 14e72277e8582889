// One run of the download benchmark, on SQLite: a 256 MiB file fetched with
// curl through a download link and through the program's static-file
// download route (/pubrest/dl, the same file), best of three each,
// alternating. It prints both rates and their ratio and fails only when the
// link is below half the static route's rate (the recorded goal is 0.8x).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/served_agents.hpp"
#include "support/run_process.hpp"
#include "ttl/ttl.hpp"

namespace {

namespace fs = std::filesystem;

class ShareBenchmark : public agentstest::AgentsServedTest {};

TEST_P(ShareBenchmark, ALinkAgainstTheStaticDownloadRoute) {
  StartAgents("agents_share_bench");
  if (IsSkipped() || HasFatalFailure()) return;
  auto app = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
  ASSERT_TRUE(app);
  const fs::path ws = server_->Dir() / "bench-ws";
  fs::create_directories(ws);
  {
    std::ofstream out(ws / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (int mb = 0; mb < 256; ++mb) {
      for (auto& ch : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto [tool, found] = app->Tools().Get("create_download_link");
  ASSERT_TRUE(found);
  agentcore::ToolRequest req{.SessionID = "bench", .UserID = ann_,
                             .Args = R"({"path":"big.bin"})"};
  req.WorkspacePath = ws.string();
  auto made = tool->Execute(context::Background(), req);
  ASSERT_TRUE(made.ok() && !made->IsError) << made->Text;
  const auto at = made->Text.find("/pubrest/agents/share/");
  const std::string link = made->Text.substr(at, made->Text.find('\n', at) - at);
  auto id = ttl::AddExpiringFile("big.bin", (ws / "big.bin").string(), std::chrono::hours(1), true);
  ASSERT_TRUE(id.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
  auto seconds = [&](const std::string& path) {
    auto r = testsupport::RunProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}", base + path});
    std::istringstream in(r.out);
    int code = 0;
    double size = 0, t = 0;
    in >> code >> size >> t;
    EXPECT_EQ(code, 200) << path;
    EXPECT_EQ(size, 268435456.0) << path;
    return t;
  };
  double best_link = 1e9, best_static = 1e9;
  for (int i = 0; i < 3; ++i) {
    best_static = std::min(best_static, seconds("/pubrest/dl/" + *id));
    best_link = std::min(best_link, seconds(link));
  }
  const double mib = 256.0;
  std::printf("download link: %.0f MiB/s, static route: %.0f MiB/s, ratio %.2fx\n", mib / best_link,
              mib / best_static, best_static / best_link);
  EXPECT_GE(best_static / best_link, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Engines, ShareBenchmark, ::testing::Values(db::Dialect::kSQLite),
                         [](const auto&) { return "sqlite"; });

}  // namespace
