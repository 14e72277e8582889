#include "devtools/page.hpp"

#include <chrono>

#include "codec/base64.hpp"
#include "global/format.hpp"

namespace devtools {
namespace {

long long MillisLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

const char* LifecycleName(WaitUntil until) {
  switch (until) {
    case WaitUntil::kLoad: return "load";
    case WaitUntil::kNetworkIdle: return "networkIdle";
    default: return "DOMContentLoaded";
  }
}

}  // namespace

global::Result<std::unique_ptr<Page>> Page::Open(Browser& browser, PageOptions opts, Deadline deadline) {
  const bool every_request = opts.every_request;
  std::unique_ptr<Page> page(new Page(browser, std::move(opts)));
  auto ctx = browser.Call("Target.createBrowserContext", {{"disposeOnDetach", true}}, "", deadline);
  if (!ctx.ok()) return ctx.error();
  page->context_id_ = ctx->value("browserContextId", "");
  auto target = browser.Call("Target.createTarget",
                             {{"url", "about:blank"}, {"browserContextId", page->context_id_}}, "", deadline);
  if (!target.ok()) return target.error();
  page->target_id_ = target->value("targetId", "");
  auto attached = browser.Call("Target.attachToTarget", {{"targetId", page->target_id_}, {"flatten", true}}, "",
                               deadline);
  if (!attached.ok()) return attached.error();
  page->session_ = attached->value("sessionId", "");
  Page* raw = page.get();
  browser.SetSessionHandler(page->session_,
                            [raw](const std::string& method, const json::Value& params) { raw->OnEvent(method, params); });
  // Document requests are held for the check before anything is loaded.
  json::Value patterns = json::Value::array();
  if (every_request) {
    patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
  } else {
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  }
  std::vector<Browser::Command> setup;
  setup.push_back({"Fetch.enable", {{"patterns", patterns}}});
  setup.push_back({"Page.enable", json::Value::object()});
  setup.push_back({"Page.setLifecycleEventsEnabled", {{"enabled", true}}});
  auto r = browser.CallAll(std::move(setup), page->session_, deadline);
  if (!r.ok()) return r.error();
  return page;
}

Page::~Page() {
  if (!session_.empty()) browser_.RemoveSessionHandler(session_);
  if (!browser_.Connected()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (!target_id_.empty()) (void)browser_.Call("Target.closeTarget", {{"targetId", target_id_}}, "", deadline);
  if (!context_id_.empty()) {
    (void)browser_.Call("Target.disposeBrowserContext", {{"browserContextId", context_id_}}, "", deadline);
  }
}

void Page::OnEvent(const std::string& method, const json::Value& params) {
  if (method == "Fetch.requestPaused") {
    const std::string id = json::StringOr(params, "requestId");
    std::string url;
    if (auto req = params.find("request"); req != params.end() && req->is_object()) url = req->value("url", "");
    std::shared_ptr<const RequestCheck> check;
    {
      std::lock_guard lk(mu_);
      check = check_;
    }
    global::Error refused = *check ? (*check)(url) : global::Error();
    if (refused) {
      {
        std::lock_guard lk(mu_);
        if (refusal_.empty()) refusal_ = refused.Text();
      }
      browser_.Send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "AccessDenied"}}, session_);
    } else {
      browser_.Send("Fetch.continueRequest", {{"requestId", id}}, session_);
    }
    return;
  }
  if (method == "Page.lifecycleEvent") {
    std::lock_guard lk(mu_);
    lifecycle_.push_back(params);
    if (lifecycle_.size() > 1000) lifecycle_.pop_front();
    cv_.notify_all();
    return;
  }
  if (method == "Inspector.targetCrashed") {
    std::lock_guard lk(mu_);
    crashed_ = true;
    cv_.notify_all();
  }
}

void Page::SetRequestCheck(RequestCheck check) {
  auto next = std::make_shared<const RequestCheck>(std::move(check));
  std::lock_guard lk(mu_);
  check_ = std::move(next);
}

global::Error Page::Navigate(std::string_view url, WaitUntil until, Deadline deadline) {
  {
    std::lock_guard lk(mu_);
    lifecycle_.clear();
    refusal_.clear();
  }
  auto nav = browser_.Call("Page.navigate", {{"url", url}}, session_, deadline);
  if (!nav.ok()) {
    return nav.error();
  }
  const std::string error_text = nav->value("errorText", "");
  if (!error_text.empty()) {
    std::lock_guard lk(mu_);
    return global::Error::New(refusal_.empty() ? error_text : refusal_);
  }
  const std::string loader = nav->value("loaderId", "");
  const std::string want = LifecycleName(until);
  std::unique_lock lk(mu_);
  auto reached = [&] {
    if (crashed_) return true;
    for (const auto& ev : lifecycle_) {
      if (json::StringOr(ev, "name") == want && (loader.empty() || json::StringOr(ev, "loaderId") == loader)) return true;
    }
    return false;
  };
  if (!cv_.wait_until(lk, deadline, reached)) {
    return global::Error::WithCause(global::Sprintf("timed out waiting for %s", want), global::errs::kTimeout);
  }
  if (crashed_) return global::Error::New("page crashed");
  return {};
}

global::Error Page::SetContent(std::string_view html, Deadline deadline) {
  auto tree = browser_.Call("Page.getFrameTree", json::Value::object(), session_, deadline);
  if (!tree.ok()) return tree.error();
  std::string frame;
  if (auto ft = tree->find("frameTree"); ft != tree->end() && ft->is_object()) {
    if (auto f = ft->find("frame"); f != ft->end() && f->is_object()) frame = json::StringOr(*f, "id");
  }
  if (frame.empty()) return global::Error::New("page has no main frame");
  auto set = browser_.Call("Page.setDocumentContent", {{"frameId", frame}, {"html", html}}, session_, deadline);
  if (!set.ok()) return set.error();
  auto loaded = Evaluate(
      "new Promise(r => document.readyState === 'complete' ? r(true) : addEventListener('load', () => r(true)))", true,
      deadline);
  if (!loaded.ok()) return loaded.error();
  return {};
}

global::Result<std::string> Page::PrintToPDF(Deadline deadline) {
  auto r = browser_.Call("Page.printToPDF", {{"printBackground", true}}, session_, deadline);
  if (!r.ok()) return r.error();
  return codec::Base64Decode(json::StringOr(*r, "data"), codec::kStdEncoding);
}

global::Result<json::Value> Page::Evaluate(std::string_view expression, bool await_promise, Deadline deadline) {
  auto r = browser_.Call("Runtime.evaluate",
                         {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", await_promise}},
                         session_, deadline);
  if (!r.ok()) return r.error();
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    std::string text;
    if (auto e = ex->find("exception"); e != ex->end() && e->is_object()) text = e->value("description", "");
    if (text.empty()) text = ex->value("text", "script failed");
    // The first line carries the message; the rest is a stack.
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return global::Error::New(text);
  }
  auto result = r->find("result");
  if (result == r->end() || !result->is_object()) return global::Error::New("no result");
  return result->value("value", json::Value());
}

global::Error Page::WaitForSelector(std::string_view selector, Deadline deadline) {
  const long long ms = MillisLeft(deadline);
  const std::string script =
      "new Promise((resolve, reject) => {"
      "  const sel = " + json::Value(selector).dump() + ";"
      "  const found = () => document.querySelector(sel) !== null;"
      "  if (found()) return resolve(true);"
      "  const obs = new MutationObserver(() => { if (found()) { obs.disconnect(); resolve(true); } });"
      "  obs.observe(document, {childList: true, subtree: true, attributes: true});"
      "  setTimeout(() => { obs.disconnect(); reject(new Error('timed out after " + std::to_string(ms) + "ms')); }, " +
      std::to_string(ms) + ");"
      "})";
  auto r = Evaluate(script, true, deadline + std::chrono::seconds(1));
  if (!r.ok()) {
    std::string text = r.error().Text();
    if (text.starts_with("Error: ")) text.erase(0, 7);
    if (r.error().Is(global::errs::kTimeout)) text = "timed out after " + std::to_string(ms) + "ms";
    return global::Error::New(text);
  }
  return {};
}

}  // namespace devtools
