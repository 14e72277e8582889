#include "datasrc/query.hpp"

#include <set>

#include "datasrc/internal/log.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "pluginmgr/types/plugin_info.hpp"

namespace datasrc {

void FeaturesFilter::Describe(rec::Record<FeaturesFilter>& r) {
  r.Name("datasrc.FeaturesFilter");
  r.Field("AnyOf", &FeaturesFilter::AnyOf).Json("anyOf");
  r.Field("AllOf", &FeaturesFilter::AllOf).Json("allOf");
}

std::vector<core::Connection> FilterByFeatures(std::vector<core::Connection> rows, const FeaturesFilter& f) {
  std::vector<core::Connection> out;
  for (core::Connection& c : rows) {
    const std::set<std::string> offered(c.Features.begin(), c.Features.end());
    bool keep = true;
    for (const std::string& name : f.AllOf) keep = keep && offered.contains(name);
    if (keep && !f.AnyOf.empty()) {
      keep = false;
      for (const std::string& name : f.AnyOf) keep = keep || offered.contains(name);
    }
    if (keep) out.push_back(std::move(c));
  }
  return out;
}

global::Result<std::vector<core::Connection>> ConnectionsQuery::Execute() const {
  auto m = Manager();
  const db::DB h = m ? m->DB() : db::MainDB();
  std::string where = "user_id = ?";
  db::Args args{UserID};
  if (!Categories.empty()) {
    where += " AND category IN (";
    for (std::size_t i = 0; i < Categories.size(); ++i) {
      where += i ? ", ?" : "?";
      args.emplace_back(Categories[i]);
    }
    where += ')';
  }
  auto rows = h.Find<core::Connection>(where, args);
  if (!rows.ok()) {
    global::ExtError e = global::NewExtError(global::kCodeInternal, rows.error(), "Failed to fetch connections");
    e.LogTo(Log());
    return e.ToError();
  }
  if (!m) {
    global::ExtError e = global::NewExtError(global::kCodeInternal, global::Error::New("Datasrc manager not available"),
                                             "Datasrc manager not available");
    e.LogTo(Log());
    return e.ToError();
  }
  for (core::Connection& c : *rows) {
    if (!c.Configuration.is_object()) c.Configuration = json::Value::object();
    if (c.IsPlugin()) {
      auto plugin = h.First<pluginmgr::types::PluginInfo>("plugin_id = ?", {*c.PluginID});
      if (plugin.ok()) {
        c.Features = plugin->Features;
        c.Chain = plugin->Chain;
      }
      continue;
    }
    auto inst = m->Registry().GetInstance(c.ID);
    if (!inst.ok()) {
      global::NewExtError(global::kCodeInternal,
                          global::Errorf("failed to get data source instance for connection %d: %w", c.ID, inst.error()))
          .LogTo(Log());
      continue;
    }
    if (auto features = (*inst)->GetFeatures(); features.ok()) c.Features = std::move(*features);
  }
  std::vector<core::Connection> out = std::move(*rows);
  if (Features) out = FilterByFeatures(std::move(out), *Features);
  if (!Chain.empty()) std::erase_if(out, [&](const core::Connection& c) { return c.Chain != Chain; });
  return out;
}

}  // namespace datasrc
