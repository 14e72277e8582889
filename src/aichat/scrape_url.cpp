#include "aichat/scrape_url.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "aichat/allowlist.hpp"
#include "aichat/internal/url.hpp"
#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "devtools/browser.hpp"
#include "devtools/page.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "htmlmd/htmlmd.hpp"
#include "httpclient/policy_proxy.hpp"

namespace aichat {

namespace {

constexpr std::string_view kInputSchema =
    R"j({"type":"object","properties":{)j"
    R"j("url":{"type":"string","description":"Full URL including scheme, e.g. https://example.com/news/article-1"},)j"
    R"j("format":{"type":"string","enum":["markdown","text","html"],"description":"Output format. Markdown is best for token efficiency. Defaults to markdown."},)j"
    R"j("waitUntil":{"type":"string","enum":["load","domcontentloaded","networkidle"],"description":"When to consider the page loaded. 'networkidle' waits until there are no network connections for 500ms (best for SPAs). Defaults to domcontentloaded."},)j"
    R"j("selector":{"type":"string","description":"Optional CSS selector to wait for and extract instead of the full page. Useful for scraping a specific section."},)j"
    R"j("timeoutMs":{"type":"integer","description":"Maximum time to wait for navigation in milliseconds. Defaults to 30000."})j"
    R"j(},"required":["url"]})j";

constexpr std::int64_t kDefaultTimeoutMs = 30000;

// Which document requests a scrape may make: those on the allow list, and
// after an approval those to the approved URL's scheme and host.
struct RequestRule {
  std::vector<AllowedURL> allowed;
  std::optional<std::pair<std::string, std::string>> approved;

  global::Error Check(std::string_view url) const {
    auto parsed = internal::ParseURL(url);
    if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https")) {
      return global::Errorf("request to %s refused: only http and https schemes are allowed", url);
    }
    if (IsAllowedURL(allowed, url)) return {};
    if (approved && parsed->scheme == approved->first && internal::Lower(parsed->host) == approved->second) return {};
    return global::Errorf("request to %s refused: not in the allowed URLs list", url);
  }
};

}  // namespace

class Scraper {
 public:
  Scraper() : Scraper(ScraperOptions{}) {}
  explicit Scraper(ScraperOptions opts)
      : state_(std::make_shared<State>(std::move(opts.chromium), opts.clock ? opts.clock : &clk::Default())) {
    state_->helper = std::thread([s = state_.get()] { HelperLoop(s); });
  }
  ~Scraper() {
    std::shared_ptr<devtools::Browser> browser;
    std::optional<HeldPage> spare;
    std::deque<HeldPage> retired;
    {
      std::lock_guard lk(state_->mu);
      if (state_->idle_timer) state_->idle_timer->Stop();
      state_->idle_timer.reset();
      browser = std::move(state_->browser);
      spare = std::move(state_->spare);
      retired.swap(state_->retired);
      state_->stopping = true;
    }
    state_->helper_cv.notify_all();
    state_->spare_cv.notify_all();
    // Closing first ends whatever the helper is waiting for at once.
    if (browser) browser->Close();
    state_->helper.join();
  }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  global::Result<std::string> Run(const context::Context& c, const ScrapeInput& in, const RequestRule& rule);
  ScraperStatus Status();

 private:
  // A page with the browser it lives in; the page is closed first.
  struct HeldPage {
    std::shared_ptr<devtools::Browser> browser;
    std::unique_ptr<devtools::Page> page;
  };

  // Shared with the idle timer, which may fire after the scraper ended.
  struct State {
    State(std::string program, const clk::Clock* clk) : chromium(std::move(program)), clock(clk) {}
    const std::string chromium;
    const clk::Clock* const clock;

    std::once_flag started;
    global::Error start_error;

    std::mutex mu;
    std::shared_ptr<devtools::Browser> browser;
    // Every connection of the browser goes through this proxy, which holds
    // it to the outbound address policy: a page (or a script, an image, a
    // redirect, a socket in it) reaches no internal address the
    // administrator did not list.
    std::unique_ptr<httpclient::PolicyProxy> proxy;
    int active_uses = 0;
    std::optional<clk::Timer> idle_timer;

    // Opening a page (a new browser context and renderer) is most of a
    // scrape's cost, so the helper thread opens the next scrape's page ahead,
    // in a context of its own that no scrape has touched, and closes the
    // pages of finished scrapes off their path.
    std::optional<HeldPage> spare;
    bool want_spare = false;
    bool preparing = false;
    std::condition_variable spare_cv;  // spare, want_spare or preparing changed
    std::deque<HeldPage> retired;
    bool stopping = false;
    std::condition_variable helper_cv;
    std::thread helper;

    // Scrapes waiting for a slot park their task (a thread outside a task
    // blocks); a freed slot or the waiter's own context wakes them.
    struct Waiter {
      std::mutex mu;
      concurrency::Wake wake;
      bool woken = false;
      void Wake() {
        concurrency::Wake w;
        {
          std::lock_guard lk(mu);
          woken = true;
          w = wake;
        }
        if (w) w();
      }
    };
    std::mutex gate_mu;
    std::vector<std::shared_ptr<Waiter>> waiters;
    int in_gate = 0;
    int waiting = 0;
  };

  global::Error EnterGate(const context::Context& c);
  void LeaveGate();
  global::Result<std::shared_ptr<devtools::Browser>> EnsureBrowser();
  void ReleaseBrowser();
  std::unique_ptr<devtools::Page> TakeSpare(const std::shared_ptr<devtools::Browser>& browser,
                                            devtools::Deadline deadline);
  void Retire(HeldPage held);
  static void HelperLoop(State* s);
  static void ResetIdleTimer(const std::shared_ptr<State>& s);
  static void KillIdleBrowser(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

global::Error Scraper::EnterGate(const context::Context& c) {
  auto& s = *state_;
  for (;;) {
    auto waiter = std::make_shared<State::Waiter>();
    {
      std::lock_guard lk(s.gate_mu);
      if (c.IsDone()) return c.Err();
      if (s.in_gate < kScrapeSlots) {
        ++s.in_gate;
        return {};
      }
      s.waiters.push_back(waiter);
      ++s.waiting;
    }
    {
      auto reg = c.OnCancel([waiter] { waiter->Wake(); });
      concurrency::Suspend([waiter](concurrency::Wake wake) {
        bool woken;
        {
          std::lock_guard lk(waiter->mu);
          waiter->wake = wake;
          woken = waiter->woken;
        }
        if (woken) wake();
      });
    }
    std::lock_guard lk(s.gate_mu);
    --s.waiting;
    std::erase(s.waiters, waiter);
  }
}

void Scraper::LeaveGate() {
  std::vector<std::shared_ptr<State::Waiter>> wake;
  {
    std::lock_guard lk(state_->gate_mu);
    --state_->in_gate;
    wake.swap(state_->waiters);
  }
  // Every waiter tries again; those that find no slot park anew.
  for (auto& w : wake) w->Wake();
}

global::Result<std::shared_ptr<devtools::Browser>> Scraper::EnsureBrowser() {
  auto& s = *state_;
  // The browser comes from the system's packages; nothing is downloaded. What
  // can fail here is its absence, once and for all.
  std::call_once(s.started, [&s] {
    if (access(s.chromium.c_str(), X_OK) != 0) {
      s.start_error = global::Errorf("%s: %s", s.chromium, std::strerror(errno));
    }
  });
  if (s.start_error) return global::Errorf("browser automation failed to start: %w", s.start_error);

  std::lock_guard lk(s.mu);
  if (s.browser && !s.browser->Connected()) {
    s.browser->Close();
    s.browser.reset();
    if (s.spare) {
      s.retired.push_back(std::move(*s.spare));
      s.spare.reset();
      s.helper_cv.notify_all();
    }
    s.spare_cv.notify_all();
  }
  if (!s.proxy) {
    auto proxy = httpclient::PolicyProxy::Start();
    if (!proxy.ok()) return global::Errorf("failed to start the browser's proxy: %w", proxy.error());
    s.proxy = std::move(*proxy);
  }
  if (!s.browser) {
    auto launched = devtools::Browser::Launch(
        {.program = s.chromium,
         .extra_args = {"--proxy-server=http://" + s.proxy->Address(),
                        // Loopback too: the browser would otherwise go there directly.
                        "--proxy-bypass-list=<-loopback>",
                        // No connections beside the proxy: no QUIC, no direct WebRTC UDP.
                        "--disable-quic", "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"}});
    if (!launched.ok()) return global::Errorf("failed to launch chromium: %w", launched.error());
    s.browser = std::move(*launched);
  }
  ++s.active_uses;
  if (s.idle_timer) {
    s.idle_timer->Stop();
    s.idle_timer.reset();
  }
  return s.browser;
}

void Scraper::ReleaseBrowser() {
  std::lock_guard lk(state_->mu);
  if (state_->active_uses > 0) --state_->active_uses;
  if (state_->active_uses == 0 && state_->browser) ResetIdleTimer(state_);
}

// The prepared page if it belongs to `browser`. One the helper is about to
// open or opening is waited for until `deadline`: opening a second page
// beside it would only slow both down.
std::unique_ptr<devtools::Page> Scraper::TakeSpare(const std::shared_ptr<devtools::Browser>& browser,
                                                   devtools::Deadline deadline) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  s.spare_cv.wait_until(lk, deadline, [&] {
    return s.spare || s.stopping || s.browser != browser || !(s.want_spare || s.preparing);
  });
  if (!state_->spare || state_->spare->browser != browser) return nullptr;
  auto page = std::move(state_->spare->page);
  state_->spare.reset();
  return page;
}

// Hands a finished scrape's page to the helper, which closes it and then
// opens the next one. Opening it only now, not while the scrape ran, keeps
// the new renderer from competing with the scrape's page: measured here, a
// navigation took 350 ms beside it against 50 ms alone.
void Scraper::Retire(HeldPage held) {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->stopping) {
      state_->retired.push_back(std::move(held));
      state_->want_spare = true;
    }
  }
  state_->helper_cv.notify_all();
  // A stopping scraper closes it here.
}

void Scraper::HelperLoop(State* s) {
  // A prepared page loads nothing until its scrape sets the scrape's rule.
  const devtools::PageOptions spare_opts{.check_request = [](std::string_view url) {
    return global::Errorf("request to %s refused: page not in use", url);
  }};
  std::unique_lock lk(s->mu);
  for (;;) {
    s->helper_cv.wait(lk, [s] {
      return s->stopping || !s->retired.empty() || (s->want_spare && !s->spare && s->browser);
    });
    if (s->stopping) return;
    if (!s->retired.empty()) {
      HeldPage old = std::move(s->retired.front());
      s->retired.pop_front();
      lk.unlock();
      old = {};  // closes the page and disposes its context
      lk.lock();
      continue;
    }
    s->want_spare = false;
    s->preparing = true;
    std::shared_ptr<devtools::Browser> browser = s->browser;
    lk.unlock();
    auto page = devtools::Page::Open(*browser, spare_opts, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    HeldPage unused;
    lk.lock();
    s->preparing = false;
    s->spare_cv.notify_all();
    if (page.ok()) {
      HeldPage held{browser, std::move(*page)};
      if (!s->stopping && !s->spare && s->browser == browser) {
        s->spare = std::move(held);
      } else {
        unused = std::move(held);
      }
    }
    if (unused.page) {
      lk.unlock();
      unused = {};
      lk.lock();
    }
  }
}

// Under the lock.
void Scraper::ResetIdleTimer(const std::shared_ptr<State>& s) {
  if (s->idle_timer) s->idle_timer->Stop();
  s->idle_timer.reset();
  if (!s->browser) return;
  std::weak_ptr<State> weak = s;
  s->idle_timer = s->clock->ScheduleAfter(kBrowserIdleTime, [weak] {
    if (auto locked = weak.lock()) KillIdleBrowser(locked);
  });
}

void Scraper::KillIdleBrowser(const std::shared_ptr<State>& s) {
  std::shared_ptr<devtools::Browser> browser;
  std::optional<HeldPage> spare;
  {
    std::lock_guard lk(s->mu);
    if (s->active_uses >= 1 || !s->browser) return;
    browser = std::move(s->browser);
    spare = std::move(s->spare);
    s->spare.reset();
    s->want_spare = false;
    s->idle_timer.reset();
  }
  s->spare_cv.notify_all();
  // The prepared page goes with its browser; pages still waiting to be
  // closed find it gone and only drop their handlers.
  browser->Close();
  spare.reset();
}

ScraperStatus Scraper::Status() {
  ScraperStatus st;
  {
    std::lock_guard lk(state_->mu);
    st.browser_pid = state_->browser ? state_->browser->Pid() : 0;
    st.active_uses = state_->active_uses;
    st.idle_timer = state_->idle_timer.has_value() && state_->idle_timer->Pending();
    st.spare_page = state_->spare.has_value();
  }
  std::lock_guard lk(state_->gate_mu);
  st.in_gate = state_->in_gate;
  st.waiting = state_->waiting;
  return st;
}

global::Result<std::string> Scraper::Run(const context::Context& c, const ScrapeInput& in, const RequestRule& rule) {
  if (auto err = EnterGate(c)) return err;
  struct GateSlot {
    Scraper* s;
    ~GateSlot() { s->LeaveGate(); }
  } slot{this};

  struct Use {
    explicit Use(Scraper* scraper) : s(scraper) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { s->ReleaseBrowser(); }
    Scraper* s;
  };
  // Declared before the page, so the page is handed back first.
  std::optional<Use> use;

  // Far beyond any page; keeps the deadline arithmetic from overflowing.
  constexpr std::int64_t kLongestTimeoutMs = 24LL * 3600 * 1000;
  const auto timeout = std::chrono::milliseconds(std::clamp<std::int64_t>(in.TimeoutMs, 0, kLongestTimeoutMs));
  auto deadline = [&] { return std::chrono::steady_clock::now() + timeout; };
  // The rule is copied: the page may be closed after this call returned.
  auto check = [rule](std::string_view url) { return rule.Check(url); };

  struct PageHandle {
    PageHandle(Scraper* scraper, HeldPage h) : s(scraper), held(std::move(h)) {}
    Scraper* s;
    HeldPage held;
    PageHandle(const PageHandle&) = delete;
    PageHandle& operator=(const PageHandle&) = delete;
    ~PageHandle() {
      if (held.page) s->Retire(std::move(held));
    }
  };
  devtools::WaitUntil until = devtools::WaitUntil::kDOMContentLoaded;
  if (in.WaitUntil == "load") until = devtools::WaitUntil::kLoad;
  if (in.WaitUntil == "networkidle") until = devtools::WaitUntil::kNetworkIdle;

  std::optional<PageHandle> handle;
  // A browser that died just before this scrape may still look alive to
  // EnsureBrowser; its page (a prepared one or a new one) fails, and a second
  // try gets a new browser.
  for (int attempt = 0;; ++attempt) {
    handle.reset();
    use.reset();
    auto browser = EnsureBrowser();
    if (!browser.ok()) return browser.error();
    use.emplace(this);
    const bool last = attempt == 1;
    if (auto spare = TakeSpare(*browser, deadline())) {
      spare->SetRequestCheck(check);
      handle.emplace(this, HeldPage{*browser, std::move(spare)});
    } else {
      auto page = devtools::Page::Open(**browser, {.check_request = check}, deadline());
      if (!page.ok()) {
        if (!last && !(*browser)->Connected()) continue;
        return global::Errorf("failed to open page: %w", page.error());
      }
      handle.emplace(this, HeldPage{*browser, std::move(*page)});
    }
    auto err = handle->held.page->Navigate(in.URL, until, deadline());
    if (!err) break;
    if (!last && !(*browser)->Connected()) continue;
    return global::Errorf("navigation failed: %w", err);
  }
  devtools::Page& page = *handle->held.page;

  const std::string sel = json::Value(in.Selector).dump();
  if (!in.Selector.empty()) {
    if (auto err = page.WaitForSelector(in.Selector, deadline())) {
      return global::Errorf("selector '%s' not found: %w", in.Selector, err);
    }
  }
  std::string expression;
  bool to_markdown = false;
  if (!in.Selector.empty()) {
    expression = "document.querySelector(" + sel + ")." + (in.Format == "text" ? "innerText" : "innerHTML");
    to_markdown = in.Format != "html" && in.Format != "text";
  } else if (in.Format == "html") {
    expression =
        "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + "
        "document.documentElement.outerHTML";
  } else if (in.Format == "text") {
    expression = "document.body ? document.body.innerText : ''";
  } else {
    expression = "document.documentElement.outerHTML";
    to_markdown = true;
  }
  auto value = page.Evaluate(expression, false, deadline());
  if (!value.ok()) return global::Errorf("failed to extract content: %w", value.error());
  if (!value->is_string()) return global::Errorf("failed to extract content: %w", global::Error::New("no text"));
  std::string content = value->get<std::string>();
  if (to_markdown) {
    auto md = HTMLToMarkdown(content);
    if (!md.ok()) return global::Errorf("failed to extract content: %w", md.error());
    content = std::move(*md);
  }
  std::string_view trimmed = content;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.empty()) return global::Error::New("page returned empty content");
  return std::string(json::CutUTF8(trimmed, kMaxScrapeBytes));
}

void ScrapeInput::Describe(rec::Record<ScrapeInput>& r) {
  r.Name("aichat.scrapeInput");
  r.Field("URL", &ScrapeInput::URL).Json("url");
  r.Field("Format", &ScrapeInput::Format).Json("format");
  r.Field("WaitUntil", &ScrapeInput::WaitUntil).Json("waitUntil");
  r.Field("Selector", &ScrapeInput::Selector).Json("selector");
  r.Field("TimeoutMs", &ScrapeInput::TimeoutMs).Json("timeoutMs");
}

global::Installed<Scraper> InstallScraper(ScraperOptions opts) {
  return global::Installed<Scraper>(global::SlotOf<Scraper>(), new Scraper(std::move(opts)),
                                    [](Scraper* s) { delete s; });
}

ScraperStatus GetScraperStatus() { return global::SlotOf<Scraper>().Get().Status(); }

std::vector<ConfirmField> BuildScrapeConfirmFields(std::string_view url, std::string_view format,
                                                   std::string_view wait_until, std::int64_t timeout_ms,
                                                   std::string_view selector) {
  std::vector<ConfirmField> fields = {
      {.Label = "url", .Value = std::string(url)},
      {.Label = "format", .Value = std::string(format)},
      {.Label = "waitUntil", .Value = std::string(wait_until)},
      {.Label = "timeoutMs", .Value = std::to_string(timeout_ms)},
  };
  if (!selector.empty()) fields.push_back({.Label = "selector", .Value = std::string(selector)});
  return fields;
}

global::Result<std::string> HTMLToMarkdown(std::string_view html) {
  auto md = htmlmd::HTMLToMarkdown(html);
  if (!md.ok()) return global::Errorf("failed to convert html to markdown: %w", md.error());
  return std::move(*md);
}

global::Result<std::string> Scrape(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                                   ScrapeInput in) {
  if (in.Format.empty()) in.Format = "markdown";
  if (in.WaitUntil.empty()) in.WaitUntil = "domcontentloaded";
  if (in.TimeoutMs == 0) in.TimeoutMs = kDefaultTimeoutMs;

  auto parsed = internal::ParseURL(in.URL);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return global::Error::New("invalid URL: only http and https schemes are allowed");
  }
  RequestRule rule{.allowed = GetAllowedURLs(c)};
  if (!IsAllowedURL(rule.allowed, in.URL)) {
    if (conversation_id == 0) return global::Errorf("URL %s is not in the allowed URLs list for this job", in.URL);
    auto approved =
        RequestConfirmation(c, user_id, conversation_id, "Scrape URL — allow?",
                            BuildScrapeConfirmFields(in.URL, in.Format, in.WaitUntil, in.TimeoutMs, in.Selector));
    if (!approved.ok()) return approved.error();
    if (!*approved) return global::Error::New("user denied the request");
    rule.approved.emplace(parsed->scheme, internal::Lower(parsed->host));
  }
  return global::SlotOf<Scraper>().Get().Run(c, in, rule);
}

ScopeTool ScrapeURLTool() {
  return ScopeTool{
      .Name = "scrape_url",
      .Label = "Scrape URL (JS-Rendered)",
      .UIDescription = "Lets the AI scrape the **fully rendered** content of any web page using a headless browser. "
                       "Handles JavaScript-rendered SPAs (React, Vue, etc.). **You will be asked to approve each "
                       "request before the browser navigates.**",
      .Description = "Scrape the fully rendered content of a web page using a headless Chromium browser. Handles "
                     "JavaScript-rendered single-page applications. The user must approve each request. Returns the "
                     "page content (up to 64 KB) in the requested format (markdown, text, or html).",
      .InputSchema = std::string(kInputSchema),
      .Execute = [](const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                    std::string_view input) -> global::Result<std::string> {
        ScrapeInput in;
        if (auto err = rec::FromJSON(input, in)) return global::Errorf("invalid parameters: %w", err);
        return Scrape(c, user_id, conversation_id, std::move(in));
      },
      .Scopes = {"ai"},
      .RequiresNetwork = true,
  };
}

}  // namespace aichat
