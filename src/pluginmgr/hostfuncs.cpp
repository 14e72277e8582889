// log_record, time_now, sleep_ms, the background-job functions, the no-op
// stand-ins and the import lister.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bgjobs/bgjobs.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/logging/logging.hpp"
#include "wasm/binary.hpp"

namespace pluginmgr {

namespace {

using nlohmann::json;
using wasm::plugin::Blocks;
using wasm::plugin::CallScope;

std::int64_t WriteOrZero(Blocks& blocks, std::string_view doc) {
  auto off = blocks.Write(doc);
  return off.ok() ? static_cast<std::int64_t>(*off) : 0;
}

std::int64_t WriteBgJobResult(Blocks& blocks, bool result, const std::string& id, const std::string& error) {
  json out = {{"result", result}};
  if (!id.empty()) out["id"] = id;
  if (!error.empty()) out["error"] = error;
  return WriteOrZero(blocks, out.dump());
}

// The job document's object, or the parse failure's text.
global::Result<json> ParseObject(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return global::Error::New("invalid JSON");
  if (!doc.is_object()) return global::Error::New("json: job document must be an object");
  return doc;
}

global::Error String(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return global::Errorf("json: %s must be a string", key);
  out = it->get<std::string>();
  return {};
}

global::Error Number(const json& doc, const char* key, std::optional<double>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_number()) return global::Errorf("json: %s must be a number", key);
  out = it->get<double>();
  return {};
}

std::string JobID(const std::string& plugin_id, const std::string& id) {
  return global::Sprintf("plugin:%s:%s", plugin_id, id);
}

global::Result<bgjobs::Actions> ParseActions(const json& doc) {
  bgjobs::Actions out;
  auto it = doc.find("actions");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return global::Error::New("json: actions must be a list");
  for (const auto& a : *it) {
    if (!a.is_object()) return global::Error::New("json: an action must be an object");
    bgjobs::Action act;
    for (auto err : {String(a, "label", act.Label), String(a, "action", act.ActionName), String(a, "data", act.Data),
                     String(a, "variant", act.Variant)}) {
      if (err) return err;
    }
    out.push_back(std::move(act));
  }
  return out;
}

std::shared_ptr<bgjobs::Manager> JobManager() { return bgjobs::GetManager(); }

// bgjob_complete and bgjob_fail: end the job with its buttons gone.
HostFunction EndJobFunction(std::string name, std::string plugin_id, std::string_view status) {
  return HostFunction{
      .name = std::move(name),
      .raw = [plugin_id = std::move(plugin_id), status = std::string(status)](const CallScope&, Blocks& blocks,
                                                                              std::int64_t arg) -> std::int64_t {
        auto input = blocks.Read(static_cast<std::uint64_t>(arg));
        if (!input.ok()) return 0;
        auto doc = ParseObject(*input);
        std::string id, description;
        global::Error err = doc.ok() ? String(*doc, "id", id) : doc.error();
        if (!err && doc.ok()) err = String(*doc, "description", description);
        if (err) return WriteBgJobResult(blocks, false, "", err.Text());
        const std::string job_id = JobID(plugin_id, id);
        auto m = JobManager();
        if (!m) return WriteBgJobResult(blocks, false, "", "background jobs are not running");
        bgjobs::UpdateOpts opts{.Description = description, .Actions = bgjobs::Actions{}, .Status = status};
        if (auto e = m->Update(job_id, opts)) return WriteBgJobResult(blocks, false, "", e.Text());
        return WriteBgJobResult(blocks, true, job_id, "");
      }};
}

}  // namespace

HostFunction NewLoggingHostFunction(std::string plugin_id) {
  return HostFunction{
      .name = "log_record",
      .raw = [plugin_id = std::move(plugin_id)](const CallScope&, Blocks& blocks, std::int64_t arg) -> std::int64_t {
        auto input = blocks.Read(static_cast<std::uint64_t>(arg));
        if (!input.ok()) {
          Log().Errorf("Failed to read log record input for plugin %s: %v", plugin_id, input.error());
          return arg;
        }
        logging::PluginLogRecord record;
        global::Error bad = input->find_first_not_of(" \t\r\n") != std::string::npos &&
                                    (*input)[input->find_first_not_of(" \t\r\n")] == '{'
                                ? rec::FromJSON(*input, record)
                                : global::Error::New("a log record must be a JSON object");
        if (bad) {
          Log().Errorf("Failed to unmarshal log record of plugin %s: %v", plugin_id, bad);
          return arg;
        }
        record.PluginID = plugin_id;
        record.ID = 0;  // the database assigns it
        Log().Debugf("Log record from plugin %s: %s", plugin_id, rec::ToJSON(record));
        if (auto err = logging::LogStorage().StoreLog(record)) {
          Log().Errorf("Failed to store log record for plugin %s: %v", plugin_id, err);
        }
        return arg;
      }};
}

HostFunction NewTimeHostFunction(const clk::Clock* clock) {
  return HostFunction{
      .name = "time_now",
      .raw = [clock](const CallScope&, Blocks& blocks, std::int64_t) -> std::int64_t {
        const clk::Clock& c = clock != nullptr ? *clock : clk::Default();
        const std::string doc = json(global::Time::FromSys(c.Now()).UTC().String()).dump();
        auto off = blocks.Write(doc);
        if (!off.ok()) {
          Log().Errorf("Failed to write time to plugin memory: %v", off.error());
          return 0;
        }
        return static_cast<std::int64_t>(*off);
      }};
}

HostFunction NewSleepHostFunction(const clk::Clock* clock) {
  return HostFunction{
      .name = "sleep_ms",
      .raw = [clock](const CallScope& scope, Blocks&, std::int64_t arg) -> std::int64_t {
        const clk::Clock& c = clock != nullptr ? *clock : clk::Default();
        std::uint64_t ms = static_cast<std::uint64_t>(arg);
        if (ms > static_cast<std::uint64_t>(kMaxPluginSleep.count())) ms = kMaxPluginSleep.count();
        if (ms > 0) c.SleepFor(std::chrono::milliseconds(ms), scope.ctx.StopToken());
        return 0;
      }};
}

HostFunction NewBgJobCreateHostFunction(std::string plugin_id) {
  return HostFunction{
      .name = "bgjob_create",
      .raw = [plugin_id = std::move(plugin_id)](const CallScope&, Blocks& blocks, std::int64_t arg) -> std::int64_t {
        auto input = blocks.Read(static_cast<std::uint64_t>(arg));
        if (!input.ok()) {
          Log().Errorf("bgjob_create: failed to read input: %v", input.error());
          return 0;
        }
        auto doc = ParseObject(*input);
        if (!doc.ok()) return WriteBgJobResult(blocks, false, "", doc.error().Text());
        std::string id, title, icon, description;
        std::optional<double> progress;
        for (auto err : {String(*doc, "id", id), String(*doc, "title", title), String(*doc, "icon", icon),
                         String(*doc, "description", description), Number(*doc, "progress", progress)}) {
          if (err) return WriteBgJobResult(blocks, false, "", err.Text());
        }
        auto actions = ParseActions(*doc);
        if (!actions.ok()) return WriteBgJobResult(blocks, false, "", actions.error().Text());
        const std::string job_id = JobID(plugin_id, id);
        bgjobs::JobBuilder b = bgjobs::New(job_id, title);
        if (!icon.empty()) b.Icon(icon);
        if (!description.empty()) b.Description(description);
        b.Progress(progress.value_or(0));
        for (const auto& a : *actions) b.Action(a.Label, a.ActionName, a.Data, a.Variant);
        if (!JobManager()) return WriteBgJobResult(blocks, false, "", "background jobs are not running");
        auto job = b.Start();
        if (!job.ok()) return WriteBgJobResult(blocks, false, "", job.error().Text());
        return WriteBgJobResult(blocks, true, job_id, "");
      }};
}

HostFunction NewBgJobUpdateHostFunction(std::string plugin_id) {
  return HostFunction{
      .name = "bgjob_update",
      .raw = [plugin_id = std::move(plugin_id)](const CallScope&, Blocks& blocks, std::int64_t arg) -> std::int64_t {
        auto input = blocks.Read(static_cast<std::uint64_t>(arg));
        if (!input.ok()) {
          Log().Errorf("bgjob_update: failed to read input: %v", input.error());
          return 0;
        }
        auto doc = ParseObject(*input);
        if (!doc.ok()) return WriteBgJobResult(blocks, false, "", doc.error().Text());
        std::string id, description;
        std::optional<double> progress;
        for (auto err : {String(*doc, "id", id), String(*doc, "description", description),
                         Number(*doc, "progress", progress)}) {
          if (err) return WriteBgJobResult(blocks, false, "", err.Text());
        }
        const std::string job_id = JobID(plugin_id, id);
        bgjobs::UpdateOpts opts;
        if (!description.empty()) opts.Description = description;
        opts.Progress = progress;
        auto m = JobManager();
        if (!m) return WriteBgJobResult(blocks, false, "", "background jobs are not running");
        if (auto err = m->Update(job_id, opts)) return WriteBgJobResult(blocks, false, "", err.Text());
        return WriteBgJobResult(blocks, true, job_id, "");
      }};
}

HostFunction NewBgJobCompleteHostFunction(std::string plugin_id) {
  return EndJobFunction("bgjob_complete", std::move(plugin_id), bgjobs::kStatusCompleted);
}

HostFunction NewBgJobFailHostFunction(std::string plugin_id) {
  return EndJobFunction("bgjob_fail", std::move(plugin_id), bgjobs::kStatusFailed);
}

HostFunction NewDummyHostFunction(std::string name) {
  return HostFunction{.name = std::move(name),
                      .raw = [](const CallScope&, Blocks&, std::int64_t arg) { return arg; }};
}

std::vector<HostFunction> DummyHostFunctionsFor(const std::vector<std::string>& names) {
  std::vector<HostFunction> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(NewDummyHostFunction(n));
  return out;
}

global::Result<std::vector<std::string>> ImportedHostFunctionNames(const std::string& path) {
  constexpr std::uint64_t kMaxBytes = std::uint64_t{256} << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return global::Errorf("read wasm: %w", global::Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return global::Errorf("read wasm: %w", global::Error::New("read error"));
  std::string bytes = std::move(buf).str();
  if (bytes.size() > kMaxBytes) return global::Errorf("read wasm: %w", global::Error::New("file too large"));
  auto surface = wasm::ReadSurface(bytes);
  if (!surface.ok()) return global::Errorf("compile module: %w", surface.error());
  std::vector<std::string> names;
  for (const auto& im : surface->imports) {
    if (im.kind == wasm::ExternKind::kFunction && im.module == wasm::plugin::kUserModule) names.push_back(im.name);
  }
  return names;
}

}  // namespace pluginmgr
