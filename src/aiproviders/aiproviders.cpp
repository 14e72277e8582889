#include "aiproviders/aiproviders.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <stop_token>

#include "concurrency/worker_pool.hpp"
#include "global/format.hpp"

namespace aiproviders {
namespace {

struct Tag {
  std::string_view text;
  bool open;
};

// Longest first: where two tags start at one position the longer wins.
const std::array<Tag, 6>& Tags() {
  static const std::array<Tag, 6> tags = [] {
    std::array<Tag, 6> t = {{{"<think>", true},
                             {"<thought>", true},
                             {"<thinking>", true},
                             {"</think>", false},
                             {"</thought>", false},
                             {"</thinking>", false}}};
    std::stable_sort(t.begin(), t.end(), [](const Tag& a, const Tag& b) { return a.text.size() > b.text.size(); });
    return t;
  }();
  return tags;
}

// The earliest tag in `s` and its position.
std::pair<const Tag*, std::size_t> FindFirstTag(std::string_view s) {
  const Tag* best = nullptr;
  std::size_t at = std::string_view::npos;
  for (const Tag& t : Tags()) {
    std::size_t p = s.find(t.text);
    if (p < at) {
      at = p;
      best = &t;
    }
  }
  return {best, at};
}

// How many trailing characters of `s` may begin a tag.
std::size_t PartialTagSuffix(std::string_view s) {
  std::size_t best = 0;
  for (const Tag& t : Tags()) {
    for (std::size_t k = std::min(t.text.size(), s.size()); k > best; --k) {
      if (s.ends_with(t.text.substr(0, k))) {
        best = k;
        break;
      }
    }
  }
  return best;
}

std::int32_t Clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, INT32_MAX));
}

UsageMetadata UsageOf(const llm::Usage& u) {
  return {.PromptTokens = Clamp32(u.input_tokens),
          .ResponseTokens = Clamp32(u.output_tokens),
          .TotalTokens = Clamp32(u.input_tokens + u.output_tokens)};
}

constexpr auto kFinalChunkWait = std::chrono::seconds(5);

// Producers of every stream in the process, each on a worker for as long as
// its model streams: enough workers that a stream never waits for another
// to end, and room for the few that arrive while workers start.
constexpr std::size_t kStreamThreads = 512;
constexpr std::size_t kStreamQueue = 16;

// The pool streams start on now; StopStreams ends it (later streams get a
// new one).
concurrency::RenewablePool& StreamProducers() {
  static concurrency::RenewablePool p(kStreamThreads, kStreamQueue);
  return p;
}

StreamChunk Chunk(ThinkTagFilter::Piece piece) {
  StreamChunk ch;
  (piece.reasoning ? ch.Reasoning : ch.Delta) = std::move(piece.text);
  return ch;
}

}  // namespace

nlohmann::json UsageMetadata::ToJSON() const {
  return {{"promptTokens", PromptTokens}, {"responseTokens", ResponseTokens}, {"totalTokens", TotalTokens}};
}

global::Result<llm::ModelPtr> NewLanguageModel(const std::string& service, const std::string& model_id,
                                               const registry::Config& config) {
  registry::ProviderPtr p = registry::Lookup(service);
  if (!p) return global::Errorf("unsupported provider: %s", service);
  std::string id = model_id;
  if (p->StripModelPrefix()) {
    if (std::size_t slash = id.rfind('/'); slash != std::string::npos) id = id.substr(slash + 1);
  }
  return p->Build(id, config);
}

std::string CatalogIDFor(const std::string& service) {
  registry::ProviderPtr p = registry::Lookup(service);
  return p ? p->CatalogID() : std::string();
}

std::vector<llm::Message> ConvertMessages(const nlohmann::json& value) {
  std::vector<llm::Message> out;
  if (!value.is_array()) return out;
  for (const auto& m : value) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || content == m.end() || !role->is_string() || !content->is_string()) continue;
    const std::string& r = role->get_ref<const std::string&>();
    const std::string& text = content->get_ref<const std::string&>();
    if (text.empty()) continue;
    llm::Role lr;
    if (r == "user") lr = llm::Role::kUser;
    else if (r == "assistant") lr = llm::Role::kAssistant;
    else if (r == "system") lr = llm::Role::kSystem;
    else continue;
    out.push_back(llm::Message::Text(lr, text));
  }
  return out;
}

llm::CallOptions BuildOpts(const pluginmgr::types::Command& cmd) {
  llm::CallOptions o;
  const nlohmann::json& p = cmd.Params;
  if (!p.is_object()) return o;
  if (auto it = p.find("systemInstruction"); it != p.end() && it->is_string()) o.system = it->get<std::string>();
  if (auto it = p.find("messages"); it != p.end()) o.messages = ConvertMessages(*it);
  if (auto it = p.find("temperature"); it != p.end() && it->is_number()) o.temperature = it->get<double>();
  if (auto it = p.find("maxOutputTokens"); it != p.end() && it->is_number()) {
    double v = it->get<double>();
    if (v > 0) o.max_output_tokens = static_cast<int>(std::min<double>(std::trunc(v), INT32_MAX));
  }
  return o;
}

global::Result<PromptAnswer> SendPrompt(const context::Context& c, const llm::ModelPtr& model,
                                        const pluginmgr::types::Command& cmd) {
  auto r = model->Generate(c, BuildOpts(cmd));
  if (!r.ok()) return r.error();
  return PromptAnswer{.Text = r->text, .ModelID = r->model_id, .Usage = UsageOf(r->usage)};
}

global::Result<StreamQueue> StartStream(const context::Context& c, const llm::ModelPtr& model,
                                        const pluginmgr::types::Command& cmd, std::vector<llm::Tool> tools,
                                        std::vector<llm::Tool> extra_tools) {
  if (!model) return global::Error::New("no language model");
  if (global::Error err = c.Err()) return err;
  llm::CallOptions o = BuildOpts(cmd);
  o.tools = std::move(tools);
  for (auto& t : extra_tools) o.tools.push_back(std::move(t));
  if (!o.tools.empty()) o.max_steps = kToolStepLimit;

  auto q = std::make_shared<concurrency::Channel<StreamChunk>>(kStreamQueueSize);
  // The producer owns what it reads; the consumer only holds the queue.
  const bool started = StreamProducers().Submit([outer = c, model, o = std::move(o), q](std::stop_token st) {
    // The pool's stop ends the stream as the end of its context would, and
    // cuts the wait for room for the last chunk short.
    auto [halt, halt_now] = context::WithCancel(context::Background());
    std::stop_callback on_stop(st, halt_now);
    auto [c, leave] = context::Join(outer, halt);
    ThinkTagFilter filter;
    // Waits for room end with the context, and nothing more is queued
    // once it has ended.
    auto put = [&](StreamChunk ch) -> global::Error {
      if (global::Error err = c.Err()) return err;
      return q->Send(std::move(ch), c);
    };
    auto r = model->Stream(c, o, [&](const llm::StreamEvent& ev) -> global::Error {
      if (ev.kind == llm::StreamEvent::Kind::kText) {
        for (auto& piece : filter.Feed(ev.text)) {
          if (global::Error err = put(Chunk(std::move(piece)))) return err;
        }
      } else if (ev.kind == llm::StreamEvent::Kind::kReasoning && !ev.text.empty()) {
        return put({.Reasoning = ev.text});
      }
      return {};
    });
    for (auto& piece : filter.Flush()) put(Chunk(std::move(piece)));
    if (!r.ok()) {
      // The error is the last chunk even after a cancel: the consumer that
      // cancelled is draining, so room comes soon; a consumer that left
      // for good costs this task at most kFinalChunkWait.
      auto [wait, stop] = context::WithTimeout(halt, kFinalChunkWait, clk::Real());
      q->Send(StreamChunk{.Error = r.error()}, wait);
      stop();
    } else {
      put({.Done = true, .Usage = UsageOf(r->usage)});
    }
    q->Close();
    leave();
  });
  if (!started) return global::Error::New("too many streams in progress");
  return q;
}

void StopStreams() { StreamProducers().Stop(); }

namespace {
void Append(std::vector<ThinkTagFilter::Piece>& out, bool reasoning, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().reasoning == reasoning) {
    out.back().text.append(text);
  } else {
    out.push_back({reasoning, std::string(text)});
  }
}
}  // namespace

std::vector<ThinkTagFilter::Piece> ThinkTagFilter::Feed(std::string_view text) {
  std::string buf = std::move(held_);
  held_.clear();
  buf.append(text);
  std::vector<Piece> out;
  std::string_view rest = buf;
  for (;;) {
    auto [tag, at] = FindFirstTag(rest);
    if (tag == nullptr) break;
    Append(out, in_think_, rest.substr(0, at));
    rest.remove_prefix(at + tag->text.size());
    in_think_ = tag->open;
  }
  std::size_t k = PartialTagSuffix(rest);
  Append(out, in_think_, rest.substr(0, rest.size() - k));
  held_ = std::string(rest.substr(rest.size() - k));
  return out;
}

std::vector<ThinkTagFilter::Piece> ThinkTagFilter::Flush() {
  std::vector<Piece> out;
  Append(out, in_think_, held_);
  held_.clear();
  return out;
}

}  // namespace aiproviders
