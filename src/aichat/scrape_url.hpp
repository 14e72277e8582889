#pragma once
// The "scrape_url" tool: the language model reads the fully rendered content
// of a web page (JavaScript-built pages included) as Markdown, plain text or
// HTML. A URL on the turn's allow list (allowlist.hpp) is scraped at once;
// one off the list only after the user approves it, and only in a stored
// conversation.
//
//   aichat::RegisterTool(aichat::ScrapeURLTool());
//
//   // tests: their own scraper (browser program, clock) installed
//   auto owner = aichat::InstallScraper({.clock = &fake});
//   auto text = aichat::Scrape(c, user_id, conversation_id, {.URL = url});
//
// One headless Chromium serves the process: started on first use, shared by
// at most four scrapes at a time (each in a browser context of its own,
// disposed after), closed ten minutes after the last scrape ended. While it
// runs, the next scrape's page (a fresh context) is opened ahead on a helper
// thread, and finished pages are closed there too. Every
// document request of a scrape (the navigation, its redirect hops, frames)
// passes the allow list, or the approved URL's scheme and host. Output is
// cut to 65,536 bytes on a UTF-8 character boundary. Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace clk {
class Clock;
}  // namespace clk

namespace aichat {

/// Largest result of a scrape, in bytes.
inline constexpr std::size_t kMaxScrapeBytes = 65536;
/// Scrapes that may use the browser at once.
inline constexpr int kScrapeSlots = 4;
/// An unused browser is closed after this long.
inline constexpr std::chrono::minutes kBrowserIdleTime{10};

/// The tool's input, as the model sends it.
struct ScrapeInput {
  std::string URL;
  /// "markdown" (default), "text" or "html".
  std::string Format;
  /// "load", "networkidle", anything else: DOM content loaded (default).
  std::string WaitUntil;
  std::string Selector;
  /// Navigation (and selector) time-out; 0: 30000.
  std::int64_t TimeoutMs = 0;

  static void Describe(rec::Record<ScrapeInput>& r);
};

struct ScraperOptions {
  /// The browser program; only Debian's is meant to run here.
  std::string chromium = "/usr/bin/chromium";
  /// Runs the idle timer; null: clk::Default() at construction.
  const clk::Clock* clock = nullptr;
};

/// The process-wide browser and its gate.
class Scraper;

/// Installs a fresh scraper until the returned owner ends (which closes its
/// browser). Without one, the process-wide default is used.
global::Installed<Scraper> InstallScraper(ScraperOptions opts = {});

/// Runs one scrape with the installed scraper. Failures (texts exact):
/// "invalid URL: only http and https schemes are allowed", "URL %s is not in
/// the allowed URLs list for this job", "user denied the request" (or the
/// confirmation's own error), the context's error while waiting for a slot,
/// "browser automation failed to start: %w", "failed to launch chromium: %w",
/// "failed to open page: %w", "navigation failed: %w", "selector '%s' not
/// found: %w", "failed to extract content: %w", "page returned empty
/// content".
global::Result<std::string> Scrape(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                                   ScrapeInput in);

/// The tool record registered by RegisterBuiltins: name "scrape_url", label
/// "Scrape URL (JS-Rendered)", scope "ai", requires network. Its Execute
/// decodes the input ("invalid parameters: %w") and calls Scrape.
ScopeTool ScrapeURLTool();

/// The confirmation card's fields: url, format, waitUntil, timeoutMs and,
/// with a selector, selector.
std::vector<ConfirmField> BuildScrapeConfirmFields(std::string_view url, std::string_view format,
                                                   std::string_view wait_until, std::int64_t timeout_ms,
                                                   std::string_view selector);

/// HTML to Markdown (htmlmd), trimmed; "failed to convert html to markdown: %w".
global::Result<std::string> HTMLToMarkdown(std::string_view html);

/// What the installed scraper holds now (tests and diagnostics).
struct ScraperStatus {
  /// The browser's process, 0 when none runs.
  pid_t browser_pid = 0;
  /// Scrapes holding the browser.
  int active_uses = 0;
  /// Scrapes past the gate / waiting at it.
  int in_gate = 0;
  int waiting = 0;
  bool idle_timer = false;
  /// A page is open ahead for the next scrape.
  bool spare_page = false;
};
ScraperStatus GetScraperStatus();

}  // namespace aichat
