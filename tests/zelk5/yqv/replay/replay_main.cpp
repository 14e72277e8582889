// yqv-replay: runs the strategy engine over a candle file and prints what it
// stores and sends as JSON lines, the same text on every run.
//
//   yqv-replay --trigger t.json --candles c.csv [--live-from TIME] [--now TIME]
//              [--position flat|long:QTY|short:QTY] [--reject CALL:INDEX:TEXT]...
//              [--fail-call CALL:TEXT]... [--manual "DIR PRICE QTY STOP TARGET"]...
//
// The CSV has a header naming its columns: openTime (or open_time, time,
// timestamp; Unix seconds, milliseconds or RFC 3339), open, high, low,
// close, volume and optionally isClosed (default true). Candles opening
// before --live-from are the warm-up history, the rest arrive live (all of
// them history without it). The clock stands at --now, by default the open
// of the first live candle (or one timeframe after the last candle).
// --position reports that position once warm-up is over (without it no
// position is ever reported, so live signals place nothing). The fake
// order client rejects order INDEX of its CALL-th createOrders call with
// TEXT (--reject), or fails that call altogether (--fail-call). Each
// --manual signal is executed live after the candles, on the newest stored
// range, at the clock's time.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <optional>
#include <vector>

#include "clk/clock.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "zelk5/yqv/strat/strat.hpp"
#include "zelk5/yqv/fakes.hpp"

namespace {

using zelk5::yqv::strat::OHLCVRecord;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r' && c != '"') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

bool ReadTime(const std::string& text, std::int64_t& out) {
  if (!text.empty() && text.find_first_not_of("0123456789-") == std::string::npos) {
    out = std::stoll(text);
    if (out > 100'000'000'000LL) out /= 1000;
    return true;
  }
  auto t = global::ParseRFC3339(text);
  if (!t.ok()) return false;
  out = t->Unix();
  return true;
}

int Fail(const std::string& why) {
  std::cerr << "yqv-replay: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string trigger_path;
  std::string candles_path;
  std::string live_from_text;
  std::string now_text;
  std::string position_text;
  std::vector<std::string> rejects;
  std::vector<std::string> failing_calls;
  std::vector<std::string> manuals;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--trigger") trigger_path = argv[i + 1];
    else if (flag == "--candles") candles_path = argv[i + 1];
    else if (flag == "--live-from") live_from_text = argv[i + 1];
    else if (flag == "--now") now_text = argv[i + 1];
    else if (flag == "--position") position_text = argv[i + 1];
    else if (flag == "--reject") rejects.emplace_back(argv[i + 1]);
    else if (flag == "--fail-call") failing_calls.emplace_back(argv[i + 1]);
    else if (flag == "--manual") manuals.emplace_back(argv[i + 1]);
    else return Fail("unknown flag " + flag);
  }
  if (trigger_path.empty() || candles_path.empty()) return Fail("--trigger and --candles are required");

  std::ifstream tf(trigger_path);
  std::stringstream tbuf;
  tbuf << tf.rdbuf();
  zelk5::yqv::trigger::Trigger trigger;
  if (auto err = rec::FromJSON(tbuf.str(), trigger)) return Fail("trigger: " + err.Text());
  zelk5::yqv::trigger::ApplyInsertDefaults(trigger);

  std::ifstream cf(candles_path);
  std::string line;
  if (!std::getline(cf, line)) return Fail("candles: no header");
  std::vector<std::string> header = Split(line);
  int col_time = -1, col_open = -1, col_high = -1, col_low = -1, col_close = -1, col_vol = -1, col_closed = -1;
  for (int i = 0; i < static_cast<int>(header.size()); ++i) {
    std::string h = Lower(header[static_cast<std::size_t>(i)]);
    if (h == "opentime" || h == "open_time" || h == "time" || h == "timestamp") col_time = i;
    else if (h == "open") col_open = i;
    else if (h == "high") col_high = i;
    else if (h == "low") col_low = i;
    else if (h == "close") col_close = i;
    else if (h == "volume" || h == "vol") col_vol = i;
    else if (h == "isclosed" || h == "is_closed") col_closed = i;
  }
  if (col_time < 0 || col_open < 0 || col_high < 0 || col_low < 0 || col_close < 0) {
    return Fail("candles: the header needs openTime, open, high, low and close");
  }
  std::vector<OHLCVRecord> candles;
  auto cell = [](const std::vector<std::string>& f, int i) { return i >= 0 && i < static_cast<int>(f.size()) ? f[static_cast<std::size_t>(i)] : std::string(); };
  while (std::getline(cf, line)) {
    if (line.empty() || line == "\r") continue;
    auto f = Split(line);
    OHLCVRecord c;
    if (!ReadTime(cell(f, col_time), c.OpenTime)) return Fail("candles: unreadable time " + cell(f, col_time));
    c.Open = cell(f, col_open);
    c.High = cell(f, col_high);
    c.Low = cell(f, col_low);
    c.Close = cell(f, col_close);
    c.Volume = cell(f, col_vol);
    std::string closed = Lower(cell(f, col_closed));
    c.IsClosed = col_closed < 0 || closed == "true" || closed == "1";
    candles.push_back(std::move(c));
  }

  std::int64_t live_from = INT64_MAX;
  if (!live_from_text.empty() && !ReadTime(live_from_text, live_from)) return Fail("unreadable --live-from");
  std::vector<OHLCVRecord> history;
  std::vector<OHLCVRecord> live;
  for (auto& c : candles) (c.OpenTime < live_from ? history : live).push_back(c);

  std::int64_t now = 0;
  if (!now_text.empty()) {
    if (!ReadTime(now_text, now)) return Fail("unreadable --now");
  } else if (!live.empty()) {
    now = live.front().OpenTime;
  } else if (!candles.empty()) {
    now = candles.back().OpenTime + trigger.Timeframe.ToMinutes(global::Time::FromUnix(candles.back().OpenTime)) * 60;
  }
  clk::Fake clock(clk::FromUnix(now));
  clk::ScopedDefault use(clock);

  auto print = [](const json::Value& v) { std::cout << json::Dump(v) << "\n"; };
  auto persister = std::make_shared<zelk5::yqv::testing::MemoryPersister>(print);
  auto client = std::make_shared<zelk5::yqv::testing::RecordingOrderClient>(print);
  auto sink = std::make_shared<zelk5::yqv::testing::RecordingSink>(print);
  auto notifier = std::make_shared<zelk5::yqv::testing::RecordingNotifier>(print);
  for (const auto& r : rejects) {
    auto a = r.find(':');
    auto b = a == std::string::npos ? a : r.find(':', a + 1);
    if (b == std::string::npos) return Fail("--reject needs CALL:INDEX:TEXT");
    client->Reject(std::stoi(r.substr(0, a)), std::stoi(r.substr(a + 1, b - a - 1)), r.substr(b + 1));
  }
  for (const auto& f : failing_calls) {
    auto a = f.find(':');
    if (a == std::string::npos) return Fail("--fail-call needs CALL:TEXT");
    client->FailCall(std::stoi(f.substr(0, a)), f.substr(a + 1));
  }
  std::optional<plugin_common::exchange::account::Position> position;
  if (!position_text.empty() && position_text != "flat") {
    auto colon = position_text.find(':');
    if (colon == std::string::npos) return Fail("--position needs flat or SIDE:QTY");
    position.emplace();
    position->Symbol = trigger.Market.Symbol;
    position->Side = position_text.substr(0, colon);
    position->Quantity = position_text.substr(colon + 1);
  }
  auto feed = std::make_shared<zelk5::yqv::testing::ListFeed>(history);
  zelk5::yqv::global::Account account{.ID = trigger.AccountID, .UserID = trigger.UserID};
  auto s = zelk5::yqv::strat::YQVStrat::New(context::Background(), account, trigger,
                                            {.persister = persister, .client = client, .events = sink,
                                             .feed = feed, .notifier = notifier, .clock = &clock});
  if (s == nullptr) return Fail("the trigger's timeframe is not valid");
  s->SetOnPositionClosed([&print] { print({{"type", "positionClosed"}}); });
  if (auto err = s->Start()) return Fail("start: " + err.Text());
  if (!position_text.empty()) s->UpdatePosition(position);
  for (const auto& c : live) s->OnOHLCV(c, true);
  for (const auto& text : manuals) {
    std::istringstream in(text);
    std::string dir, price, qty, stop, target;
    if (!(in >> dir >> price >> qty >> stop >> target)) return Fail("--manual needs DIR PRICE QTY STOP TARGET");
    auto ranges = persister->Ranges();
    if (ranges.empty()) return Fail("--manual needs a stored range");
    zelk5::yqv::strat::Signal sig;
    sig.Direction = dir;
    sig.BaseCurrency = trigger.Market.Base;
    sig.Price = num::FromString(price);
    sig.Quantity = num::FromString(qty);
    sig.QuoteAmount = num::Mul(sig.Quantity, sig.Price);
    sig.StopLoss = num::FromString(stop);
    sig.TakeProfit = num::FromString(target);
    sig.Timestamp = global::Time::FromSys(clock.Now());
    s->SubmitSignal(ranges.back().id, sig, true);
  }
  s->Stop();
  std::cout.flush();
  return 0;
}
