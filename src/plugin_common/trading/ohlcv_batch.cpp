#include "plugin_common/trading/ohlcv_batch.hpp"

#include <algorithm>

#include "decimal/decimal.hpp"

namespace plugin_common::trading {

const char* OHLCVFieldName(int field) {
  static constexpr const char* kNames[] = {"open", "high", "low", "close", "volume"};
  return field >= 0 && field < 5 ? kNames[field] : "";
}

const std::string& OHLCVField(const OHLCVRecord& r, int field) {
  switch (field) {
    case 0: return r.Open;
    case 1: return r.High;
    case 2: return r.Low;
    case 3: return r.Close;
    default: return r.Volume;
  }
}

void OHLCVBatch::Parse() const {
  std::call_once(parsed_, [this] {
    candles_.resize(records_.size());
    bad_.assign(records_.size(), -1);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      market::Candle& c = candles_[i];
      num::Num* slots[] = {&c.Open, &c.High, &c.Low, &c.Close, &c.Vol};
      for (int k = 0; k < 5; ++k) {
        auto d = decimal::Parse(OHLCVField(records_[i], k));
        if (!d.ok()) {
          for (num::Num* slot : slots) slot->Reset();
          bad_[i] = static_cast<std::int8_t>(k);
          all_parsed_ = false;
          break;
        }
        *slots[k] = num::Make(std::move(d).value());
      }
      c.OpenTime = global::Time::FromUnix(records_[i].OpenTime);
    }
  });
}

const std::vector<market::Candle>& OHLCVBatch::Candles() const {
  Parse();
  return candles_;
}

int OHLCVBatch::BadField(std::size_t slot) const {
  Parse();
  return bad_[slot];
}

bool OHLCVBatch::AllParsed() const {
  Parse();
  return all_parsed_;
}

std::size_t OHLCVCandles::FirstBad() const {
  if (!batch_ || batch_->AllParsed()) return count_;
  for (std::size_t i = 0; i < count_; ++i) {
    if (BadField(i) >= 0) return i;
  }
  return count_;
}

OHLCVCandles::OHLCVCandles(std::shared_ptr<const OHLCVBatch> batch, std::size_t first, std::size_t count,
                           bool reversed)
    : batch_(std::move(batch)), reversed_(reversed) {
  const std::size_t n = batch_ ? batch_->Records().size() : 0;
  first_ = std::min(first, n);
  count_ = std::min(count, n - first_);
}

OHLCVCandles OHLCVCandles::Own(std::vector<OHLCVRecord> records) {
  const std::size_t n = records.size();
  return OHLCVCandles(std::make_shared<const OHLCVBatch>(std::move(records)), 0, n, false);
}

std::span<const market::Candle> OHLCVCandles::Stored() const {
  if (!batch_) return {};
  return std::span<const market::Candle>(batch_->Candles()).subspan(first_, count_);
}

std::vector<OHLCVRecord> OHLCVCandles::Records() const {
  std::vector<OHLCVRecord> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(Record(i));
  return out;
}

}  // namespace plugin_common::trading
