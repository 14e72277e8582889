// The statistics scripts every user starts with, by title. Each body runs
// as the body of a function: its top-level `return` gives the result.

#include "apps/journal/stats.hpp"

namespace journal {

const std::map<std::string, std::string>& SeededStatScripts() {
  static const std::map<std::string, std::string> kScripts = {
      {"Position Count", R"JS(/* @config
{"statusFilter": {"label": "Status", "type": "select", "options": ["all", "closed", "open"], "default": "closed"}}
*/
const status = (config && config.statusFilter) || "closed";
const positions = journal.getPositions();
const value = status === "all" ? positions.length : positions.filter(p => p.status === status).length;
return { kind: "metric", title: "Position Count", data: { value: value } };
)JS"},
      {"Win Rate", R"JS(/* @config
{"groupBy": {"label": "Group By", "type": "select", "options": ["overall", "byStrategy", "byDirection", "byAssetType"], "default": "overall"}}
*/
const groupBy = (config && config.groupBy) || "overall";
const closed = journal.getPositions().filter(p => p.status === "closed");
const isWin = p => parseFloat(p.realizedPnLQuote) > 0;
if (closed.length === 0) {
  return { kind: "metric", title: "Win Rate", valueFormat: "percent", data: { value: 0 }, warnings: ["No closed positions"] };
}
const warnings = [];
if (closed.length < 20) warnings.push("Small sample size — fewer than 20 closed positions");
if (groupBy === "overall") {
  const wins = closed.filter(isWin).length;
  return { kind: "metric", title: "Win Rate", valueFormat: "percent", data: { value: wins / closed.length * 100 }, warnings: warnings };
}
const names = {};
journal.getStrategies().forEach(s => { names[s.id] = s.name; });
const labelOf = p => {
  if (groupBy === "byStrategy") {
    if (!p.strategyId) return "Unclassified";
    return names[p.strategyId] !== undefined ? names[p.strategyId] : "Strategy #" + p.strategyId;
  }
  if (groupBy === "byDirection") return p.direction || "unknown";
  return p.assetType || "unknown";
};
const groups = {};
closed.forEach(p => {
  const label = labelOf(p);
  const g = groups[label] || (groups[label] = { label: label, count: 0, wins: 0 });
  g.count += 1;
  if (isWin(p)) g.wins += 1;
});
const buckets = Object.keys(groups).map(k => groups[k])
  .map(g => ({ label: g.label, count: g.count, winRate: g.wins / g.count * 100 }))
  .sort((a, b) => b.count - a.count);
const by = { byStrategy: "Strategy", byDirection: "Direction", byAssetType: "Asset Type" }[groupBy] || groupBy;
return { kind: "breakdown", title: "Win Rate by " + by, valueFormat: "percent", data: { buckets: buckets }, warnings: warnings };
)JS"},
      {"Expectancy", R"JS(/* @config
{"sampleWarningThreshold": {"label": "Sample Size Warning Threshold", "type": "select", "options": ["10", "20", "30", "50"], "default": "30"}}
*/
const threshold = Number((config && config.sampleWarningThreshold) || 30);
const rs = journal.getPositions()
  .filter(p => p.status === "closed")
  .map(p => parseFloat(p.rMultiple))
  .filter(r => isFinite(r) && r !== 0);
if (rs.length === 0) {
  return { kind: "metric", title: "Expectancy", valueFormat: "R", data: { value: 0 }, warnings: ["No closed positions with R-multiple data"] };
}
const wins = rs.filter(r => r > 0), losses = rs.filter(r => r < 0);
const sum = a => a.reduce((s, v) => s + v, 0);
const w = wins.length / rs.length;
const avgWin = wins.length ? sum(wins) / wins.length : 0;
const avgLoss = losses.length ? Math.abs(sum(losses) / losses.length) : 0;
const warnings = [];
if (rs.length < threshold) warnings.push("Low sample size — " + rs.length + " positions (threshold " + threshold + ")");
return {
  kind: "metric", title: "Expectancy", valueFormat: "R",
  data: { value: w * avgWin - (1 - w) * avgLoss, winRate: (w * 100).toFixed(1) + "%",
          avgWinR: avgWin.toFixed(2) + "R", avgLossR: avgLoss.toFixed(2) + "R", sampleSize: rs.length },
  warnings: warnings
};
)JS"},
      {"PnL by Symbol", R"JS(const groups = {};
journal.getPositions().filter(p => p.status === "closed").forEach(p => {
  const g = groups[p.symbol] || (groups[p.symbol] = { label: p.symbol, value: 0, count: 0 });
  g.value += parseFloat(p.realizedPnLQuote) || 0;
  g.count += 1;
});
const rows = Object.keys(groups).map(k => groups[k]).sort((a, b) => b.value - a.value);
return { kind: "breakdown", title: "PnL by Symbol", valueFormat: "money", data: rows };
)JS"},
      {"Strategy Performance", R"JS(const names = {};
journal.getStrategies().forEach(s => { names[s.id] = s.name; });
const groups = {};
journal.getPositions().filter(p => p.status === "closed").forEach(p => {
  const id = p.strategyId || 0;
  const g = groups[id] || (groups[id] = { id: id, count: 0, wins: 0, rs: [], pnl: 0 });
  const pnl = parseFloat(p.realizedPnLQuote) || 0;
  const r = parseFloat(p.rMultiple);
  g.count += 1;
  if (pnl > 0) g.wins += 1;
  if (isFinite(r) && r !== 0) g.rs.push(r);
  g.pnl += pnl;
});
const label = id => !id ? "Unclassified" : (names[id] !== undefined ? names[id] : "Strategy #" + id);
const rows = Object.keys(groups).map(k => groups[k]).sort((a, b) => b.count - a.count).map(g => ({
  strategy: label(g.id),
  count: g.count,
  winRate: (g.wins / g.count * 100).toFixed(1) + "%",
  avgR: g.rs.length ? (g.rs.reduce((s, v) => s + v, 0) / g.rs.length).toFixed(2) : "—",
  totalPnL: g.pnl.toFixed(2)
}));
return {
  kind: "table", title: "Strategy Performance",
  data: {
    columns: [{ key: "strategy", label: "Strategy" }, { key: "count", label: "Trades" }, { key: "winRate", label: "Win %" },
              { key: "avgR", label: "Avg R" }, { key: "totalPnL", label: "Total PnL" }],
    rows: rows
  }
};
)JS"},
      {"Drawdown", R"JS(/* @config
{"currencyField": {"label": "PnL Currency", "type": "select", "options": ["base", "quote"], "default": "base"}}
*/
const field = (config && config.currencyField) === "quote" ? "realizedPnLQuote" : "realizedPnLBase";
const closed = journal.getPositions()
  .filter(p => p.status === "closed" && p.closedAt)
  .sort((a, b) => new Date(a.closedAt) - new Date(b.closedAt));
let sum = 0, peak = 0;
const points = closed.map(p => {
  sum += parseFloat(p[field]) || 0;
  if (sum > peak) peak = sum;
  return { date: new Date(p.closedAt).toISOString().slice(0, 10), drawdown: peak > 0 ? (sum - peak) / peak : 0 };
});
return { kind: "series", title: "Drawdown", valueFormat: "percent", data: { points: points } };
)JS"},
      {"Time-of-Day Heatmap", R"JS(/* @config
{"metric": {"label": "Cell Metric", "type": "select", "options": ["avgPnl", "winRate"], "default": "avgPnl"}}
*/
const metric = (config && config.metric) || "avgPnl";
const closed = journal.getPositions().filter(p => p.status === "closed" && p.openedAt);
const cells = {};
closed.forEach(p => {
  const t = new Date(p.openedAt);
  const key = t.getUTCDay() * 24 + t.getUTCHours();
  const c = cells[key] || (cells[key] = { x: t.getUTCHours(), y: t.getUTCDay(), sum: 0, wins: 0, count: 0 });
  const pnl = parseFloat(p.realizedPnLBase) || 0;
  c.sum += pnl;
  if (pnl > 0) c.wins += 1;
  c.count += 1;
});
const out = Object.keys(cells).map(Number).sort((a, b) => a - b).map(k => {
  const c = cells[k];
  return { x: c.x, y: c.y, value: metric === "winRate" ? c.wins / c.count * 100 : c.sum / c.count, count: c.count };
});
const xLabels = [];
for (let h = 0; h < 24; h++) xLabels.push((h < 10 ? "0" : "") + h + ":00");
const warnings = [];
if (closed.length < 30) warnings.push("Low sample size — fewer than 30 closed positions");
return {
  kind: "heatmap", title: "Time-of-Day Performance", valueFormat: metric === "winRate" ? "percent" : "money",
  data: { xLabels: xLabels, yLabels: ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"], cells: out },
  warnings: warnings
};
)JS"},
      {"R-Multiple Distribution", R"JS(/* @config
{"bucketWidth": {"label": "Bucket Width (R)", "type": "select", "options": ["0.25", "0.5", "1"], "default": "0.5"}}
*/
let w = Number((config && config.bucketWidth) || 0.5);
if (!(w > 0)) w = 0.5;
const rs = journal.getPositions()
  .filter(p => p.status === "closed")
  .map(p => parseFloat(p.rMultiple))
  .filter(r => isFinite(r) && r !== 0)
  .sort((a, b) => a - b);
if (rs.length === 0) {
  return { kind: "breakdown", title: "R-Multiple Distribution", data: { buckets: [], summary: { count: 0 } },
           warnings: ["No closed positions with R-multiple data"] };
}
const lower = Math.floor(rs[0] / w) * w, upper = Math.ceil(rs[rs.length - 1] / w) * w;
const n = Math.min(Math.round((upper - lower) / w) + 1, 1000);
const buckets = [];
for (let i = 0; i < n; i++) {
  const low = lower + i * w;
  const count = rs.filter(v => v >= low && v < low + w).length;
  buckets.push({ label: low.toFixed(2) + "R", count: count, pct: (count / rs.length * 100).toFixed(1) + "%" });
}
const mean = rs.reduce((s, v) => s + v, 0) / rs.length;
const m = rs.length;
const median = m % 2 ? rs[(m - 1) / 2] : (rs[m / 2 - 1] + rs[m / 2]) / 2;
return {
  kind: "breakdown", title: "R-Multiple Distribution",
  data: { buckets: buckets, summary: { count: m, mean: mean.toFixed(2) + "R", median: median.toFixed(2) + "R" } }
};
)JS"},
      {"P&L Calendar", R"JS(/* @config
{"monthsBack": {"label": "Months Back", "type": "select", "options": ["1", "3", "6", "12"], "default": "3"}}
*/
const monthsBack = Number((config && config.monthsBack) || 3);
const now = new Date();
const since = new Date(now.getFullYear(), now.getMonth() - (monthsBack - 1), 1);
const days = {};
journal.getPositions()
  .filter(p => p.status === "closed" && p.closedAt && new Date(p.closedAt) >= since)
  .forEach(p => {
    const day = new Date(p.closedAt).toISOString().slice(0, 10);
    days[day] = (days[day] || 0) + (parseFloat(p.realizedPnLBase) || 0);
  });
const out = Object.keys(days).sort().map(d => ({ date: d, value: days[d] }));
return { kind: "calendar", title: "P&L Calendar", valueFormat: "money", data: { days: out } };
)JS"},
      {"Review Backlog", R"JS(const now = Date.now();
const day = 24 * 3600 * 1000;
const backlog = journal.getPositions().filter(p => p.status === "closed" && !p.reviewed);
let thisWeek = 0, lastWeek = 0, older = 0;
backlog.forEach(p => {
  const age = p.closedAt ? now - new Date(p.closedAt).getTime() : Infinity;
  if (age <= 7 * day) thisWeek += 1;
  else if (age <= 14 * day) lastWeek += 1;
  else older += 1;
});
return {
  kind: "metric", title: "Review Backlog",
  data: { value: backlog.length, breakdown: [{ label: "This week", count: thisWeek }, { label: "Last week", count: lastWeek },
                                             { label: "Older", count: older }] },
  actions: backlog.length > 0 ? [{ label: "Review now", target: "inbox" }] : []
};
)JS"},
  };
  return kScripts;
}

}  // namespace journal
