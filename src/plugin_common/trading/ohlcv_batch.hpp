#pragma once
// Candles handed over typed by a source that keeps them (a candle file, a
// candle store), so that a caller neither decodes a JSON answer nor, when
// the source keeps the batch between calls, reads the same decimal text
// again.
//
//   auto kept = std::make_shared<const OHLCVBatch>(records);      // once
//   OHLCVCandles answer(kept, kept->Records().size() - 300, 300, false);
//   const OHLCVValues& v = answer.Values(0);   // parsed on the first ask
//   if (v.Bad >= 0) ... OHLCVFieldName(v.Bad), OHLCVField(answer.Record(0), v.Bad)
//
// The decimals are only ever made here, by decimal::Parse of the record's
// own text (special values refused, exponents capped as for outside
// input): a source cannot put a value beside a record that its text does
// not spell, nor a NaN or an infinity.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "num/helpers.hpp"
#include "plugin_common/trading/ohlcv.hpp"

namespace plugin_common::trading {

/// The five decimals of one record. When a field's text does not parse,
/// `Bad` names the first such field in the order open, high, low, close,
/// volume (0 to 4) and every value is absent; -1 when all five parsed.
struct OHLCVValues {
  num::Num Open;
  num::Num High;
  num::Num Low;
  num::Num Close;
  num::Num Volume;
  int Bad = -1;
};

/// "open", "high", "low", "close" or "volume" for field 0 to 4.
const char* OHLCVFieldName(int field);
/// The text of field 0 (open) to 4 (volume) of `r`.
const std::string& OHLCVField(const OHLCVRecord& r, int field);

/// Records in a fixed order, immutable once made, and their decimals,
/// parsed once on the first ask for every caller after. Any number of
/// threads may read one batch at once.
class OHLCVBatch {
 public:
  explicit OHLCVBatch(std::vector<OHLCVRecord> records) : records_(std::move(records)) {}
  OHLCVBatch(const OHLCVBatch&) = delete;
  OHLCVBatch& operator=(const OHLCVBatch&) = delete;

  const std::vector<OHLCVRecord>& Records() const { return records_; }
  /// One entry per record, in the same order; the first call parses them
  /// (the others wait for it). The reference lives as long as the batch.
  const std::vector<OHLCVValues>& Values() const;

 private:
  std::vector<OHLCVRecord> records_;
  mutable std::once_flag parsed_;
  mutable std::vector<OHLCVValues> values_;
};

/// The candles of one answer: a run of a batch, read first to last or, for
/// an answer newest first out of an ascending batch, last to first. Copies
/// share the batch.
class OHLCVCandles {
 public:
  OHLCVCandles() = default;
  /// Candles [first, first + count) of `batch`, clamped to its records.
  OHLCVCandles(std::shared_ptr<const OHLCVBatch> batch, std::size_t first, std::size_t count, bool reversed);
  /// All of `records`, in their order, in a batch of their own.
  static OHLCVCandles Own(std::vector<OHLCVRecord> records);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  /// Candle `i` of the answer (0 is the answer's first), i < size().
  const OHLCVRecord& Record(std::size_t i) const { return batch_->Records()[Slot(i)]; }
  /// Its decimals; the first ask of any candle parses the whole batch.
  const OHLCVValues& Values(std::size_t i) const { return batch_->Values()[Slot(i)]; }
  /// Copies of the records in answer order.
  std::vector<OHLCVRecord> Records() const;

 private:
  std::size_t Slot(std::size_t i) const { return reversed_ ? first_ + count_ - 1 - i : first_ + i; }

  std::shared_ptr<const OHLCVBatch> batch_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool reversed_ = false;
};

}  // namespace plugin_common::trading
