// A scrape_url call with the browser already running against what a caller
// would do without the tool: `chromium --headless --dump-dom` of the same
// page, one browser process per page. The page builds its content with a
// script; the peer is a small Beast server on 127.0.0.1.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "aichat/allowlist.hpp"
#include "aichat/scrape_url.hpp"
#include "support/keepalive_peer.hpp"

namespace {

constexpr const char* kPage =
    "<!DOCTYPE html><html><head><title>Quotes</title></head><body><div id=app></div><script>"
    "const rows = [];"
    "for (let i = 0; i < 50; i++) rows.push('<li><a href=\"/q/' + i + '\">Symbol ' + i + '</a> <b>' + (i * 1.5) + "
    "'</b></li>');"
    "document.getElementById('app').innerHTML = '<h1>Market quotes</h1><p>Prices of <em>today</em>.</p><ul>' + "
    "rows.join('') + '</ul>';"
    "</script></body></html>";

// One peer for the whole program, kept until exit.
benchsupport::KeepAlivePeer& SharedPeer() {
  static auto* peer =
      new benchsupport::KeepAlivePeer({.content_type = "text/html; charset=utf-8", .body = kPage});
  return *peer;
}

// A scrape with the browser running. With `ready` 1 each scrape starts once
// the scraper has its next page open (the wait is outside the timing): a
// warm, idle browser, as between an assistant's turns. With 0 the scrapes
// follow each other at once, so a scrape may find its page still opening.
void BM_ScrapeWarmBrowser(benchmark::State& state) {
  auto scraper = aichat::InstallScraper();
  const std::string url = SharedPeer().URL() + "/quotes";
  const context::Context c = aichat::WithAllowedURLs(context::Background(), {SharedPeer().URL() + "/*"});
  const aichat::ScrapeInput in{.URL = url, .Format = state.range(0) == 0 ? "html" : "markdown"};
  const bool ready = state.range(1) == 1;
  auto warm = aichat::Scrape(c, 1, 0, in);  // starts the browser
  if (!warm.ok()) {
    state.SkipWithError(warm.error().Text().c_str());
    return;
  }
  auto wait_for_page = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!aichat::GetScraperStatus().spare_page && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return aichat::GetScraperStatus().spare_page;
  };
  for (auto _ : state) {
    if (ready) {
      state.PauseTiming();
      const bool ok = wait_for_page();
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("no page was opened ahead");
        break;
      }
    }
    auto out = aichat::Scrape(c, 1, 0, in);
    if (!out.ok() || out->find("Symbol 49") == std::string::npos) state.SkipWithError("scrape failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ScrapeWarmBrowser)
    ->ArgNames({"markdown", "ready"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_ChromiumDumpDom(benchmark::State& state) {
  const std::string url = SharedPeer().URL() + "/quotes";
  const std::string profile = (std::filesystem::temp_directory_path() / "scrape-bench-profile").string();
  std::string cmd = "/usr/bin/chromium --headless --dump-dom --disable-gpu --no-first-run "
                    "--disable-background-networking --disable-component-update --disable-sync "
                    "--user-data-dir=" + profile;
  if (geteuid() == 0) cmd += " --no-sandbox";
  cmd += " " + url + " 2>/dev/null";
  for (auto _ : state) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[8192];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    if (out.find("Symbol 49") == std::string::npos) state.SkipWithError("dump-dom failed");
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove_all(profile);
}
BENCHMARK(BM_ChromiumDumpDom)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
