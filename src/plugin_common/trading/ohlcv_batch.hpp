#pragma once
// Candles handed over typed by a source that keeps them (a candle file, a
// candle store), so that a caller neither decodes a JSON answer nor, when
// the source keeps the batch between calls, reads the same decimal text
// again.
//
//   auto kept = std::make_shared<const OHLCVBatch>(records);      // once
//   OHLCVCandles answer(kept, kept->Records().size() - 300, 300, false);
//   if (int bad = answer.BadField(0); bad >= 0)     // parsed on the first ask
//     ... OHLCVFieldName(bad), OHLCVField(answer.Record(0), bad)
//   const market::Candle& c = answer.Candle(0);
//
// The decimals are only ever made here, by decimal::Parse of the record's
// own text (special values refused, exponents capped as for outside
// input): a source cannot put a value beside a record that its text does
// not spell, nor a NaN or an infinity.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "plugin_common/trading/ohlcv.hpp"
#include "trading_lib/market/candle.hpp"

namespace plugin_common::trading {

/// "open", "high", "low", "close" or "volume" for field 0 to 4.
const char* OHLCVFieldName(int field);
/// The text of field 0 (open) to 4 (volume) of `r`.
const std::string& OHLCVField(const OHLCVRecord& r, int field);

/// Records in a fixed order, immutable once made, and the same records as
/// indicator candles, parsed once on the first ask for every caller after.
/// Any number of threads may read one batch at once.
class OHLCVBatch {
 public:
  explicit OHLCVBatch(std::vector<OHLCVRecord> records) : records_(std::move(records)) {}
  OHLCVBatch(const OHLCVBatch&) = delete;
  OHLCVBatch& operator=(const OHLCVBatch&) = delete;

  const std::vector<OHLCVRecord>& Records() const { return records_; }
  /// One candle per record, in the same order: its open time and its five
  /// decimals (close time, closed flag and index left zero). A record with
  /// a field that does not parse gets absent decimals (see BadField). The
  /// first call parses (others wait for it); the reference lives as long
  /// as the batch.
  const std::vector<market::Candle>& Candles() const;
  /// -1 when every field of record `slot` parsed, else the first that did
  /// not in the order open, high, low, close, volume (0 to 4).
  int BadField(std::size_t slot) const;
  /// Whether every field of every record parsed (parses as Candles does).
  bool AllParsed() const;

 private:
  void Parse() const;

  std::vector<OHLCVRecord> records_;
  mutable std::once_flag parsed_;
  mutable std::vector<market::Candle> candles_;
  mutable std::vector<std::int8_t> bad_;
  mutable bool all_parsed_ = true;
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
  /// Its indicator candle and its first bad field; the first ask of any
  /// candle parses the whole batch.
  const market::Candle& Candle(std::size_t i) const { return batch_->Candles()[Slot(i)]; }
  int BadField(std::size_t i) const { return batch_->BadField(Slot(i)); }
  /// The answer index of the first candle with a bad field; size() when
  /// there is none.
  std::size_t FirstBad() const;
  /// Copies of the records in answer order.
  std::vector<OHLCVRecord> Records() const;

  /// The run's indicator candles in the batch's order (the answer's order
  /// unless Reversed), valid while Batch() lives; parses as Candle does.
  std::span<const market::Candle> Stored() const;
  bool Reversed() const { return reversed_; }
  const std::shared_ptr<const OHLCVBatch>& Batch() const { return batch_; }

 private:
  std::size_t Slot(std::size_t i) const { return reversed_ ? first_ + count_ - 1 - i : first_ + i; }

  std::shared_ptr<const OHLCVBatch> batch_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool reversed_ = false;
};

}  // namespace plugin_common::trading
