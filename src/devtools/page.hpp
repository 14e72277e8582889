#pragma once
// One page of a Browser, in a browser context of its own (its own cookies,
// storage and cache), closed and disposed with the Page.
//
// Every document request of the page (main-frame navigations, their
// redirect hops, frames) is held until `check_request` has seen its URL; a
// refused one fails and the navigation reports the refusal.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devtools/browser.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace devtools {

enum class WaitUntil {
  kDOMContentLoaded,
  kLoad,
  /// No network connections for 500 ms.
  kNetworkIdle,
};

/// Asked for every document request; an error refuses it. Called on the
/// connection's reader thread: must not block.
using RequestCheck = std::function<global::Error(std::string_view url)>;

struct PageOptions {
  /// None: every request passes.
  RequestCheck check_request;
  /// Hold every request of the page for the check (images, styles,
  /// scripts, frames, fetches), not only document requests.
  bool every_request = false;
};

class Page {
 public:
  /// Opens a blank page in a new browser context.
  static global::Result<std::unique_ptr<Page>> Open(Browser& browser, PageOptions opts, Deadline deadline);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  /// Loads `url` and waits for the given point of its loading. Fails with
  /// the browser's error text (net::ERR_...), the first refusal of
  /// check_request, "timed out waiting for <event>" (wrapping
  /// global::errs::kTimeout) or "page crashed".
  global::Error Navigate(std::string_view url, WaitUntil until, Deadline deadline);
  /// Replaces the page's document with `html` (its origin stays the blank
  /// page's: no file and no site) and waits until it and what it loads are
  /// done, refused requests included.
  global::Error SetContent(std::string_view html, Deadline deadline);
  /// The page printed as a PDF file, backgrounds included.
  global::Result<std::string> PrintToPDF(Deadline deadline);
  /// Evaluates `expression` in the page and returns its value (a promise's
  /// value when `await_promise`). A thrown exception is the error.
  global::Result<json::Value> Evaluate(std::string_view expression, bool await_promise, Deadline deadline);
  /// Replaces the request check: a page opened ahead of its use (with a
  /// check that refuses everything) gets its user's rule before it loads.
  void SetRequestCheck(RequestCheck check);
  /// Waits until `selector` matches an element. Fails for an invalid
  /// selector or with "timed out after <n>ms".
  global::Error WaitForSelector(std::string_view selector, Deadline deadline);

 private:
  Page(Browser& b, PageOptions opts)
      : browser_(b), check_(std::make_shared<const RequestCheck>(std::move(opts.check_request))) {}
  void OnEvent(const std::string& method, const json::Value& params);

  Browser& browser_;
  std::shared_ptr<const RequestCheck> check_;  // under mu_
  std::string context_id_;
  std::string target_id_;
  std::string session_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json::Value> lifecycle_;  // Page.lifecycleEvent params
  std::string refusal_;
  bool crashed_ = false;
};

}  // namespace devtools
