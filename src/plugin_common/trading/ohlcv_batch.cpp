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

const std::vector<OHLCVValues>& OHLCVBatch::Values() const {
  std::call_once(parsed_, [this] {
    values_.resize(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      OHLCVValues& v = values_[i];
      num::Num* slots[] = {&v.Open, &v.High, &v.Low, &v.Close, &v.Volume};
      for (int k = 0; k < 5; ++k) {
        auto d = decimal::Parse(OHLCVField(records_[i], k));
        if (!d.ok()) {
          v = OHLCVValues{.Bad = k};
          break;
        }
        *slots[k] = num::Make(std::move(d).value());
      }
    }
  });
  return values_;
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

std::vector<OHLCVRecord> OHLCVCandles::Records() const {
  std::vector<OHLCVRecord> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(Record(i));
  return out;
}

}  // namespace plugin_common::trading
