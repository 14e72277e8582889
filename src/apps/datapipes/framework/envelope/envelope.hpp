#pragma once
// The data envelope: a shared record with a map of metadata, so that a node
// can pass a candle on together with where it came from.
//
//   auto env = NewEnvelope(candle, {{"exchange", "binance"}});
//   node.Emit("output", env);
//   auto got = Unwrap(input, "contract.OHLCVRecord");
//   if (got.err) return got.err;          // "Unwrap: cannot convert string to *contract.OHLCVRecord"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "global/error.hpp"

namespace datapipes {

/// An envelope always holds a record or nothing: the type leaves no room
/// for wrapping anything else. Metadata may be changed after the envelope
/// was made (SetMetadata); its reads and writes are serialised.
struct Envelope {
  std::shared_ptr<const Record> data;  // may be null

  /// The value under `key`, if present.
  std::optional<Value> GetMetadata(std::string_view key) const;
  /// The text under `key`; nullopt when the key is absent or holds another
  /// kind of value.
  std::optional<std::string> GetMetadataString(std::string_view key) const;
  void SetMetadata(std::string key, Value v);
  /// A copy of the whole metadata map.
  Map Metadata() const;

  /// A new envelope with a new record of the same members (member values
  /// that are themselves references still share their objects) and a new
  /// map with the same entries.
  std::shared_ptr<Envelope> Clone() const;

  Envelope(std::shared_ptr<const Record> d, Map m) : data(std::move(d)), metadata_(std::move(m)) {}

 private:
  mutable std::mutex mu_;
  Map metadata_;
};

/// A new envelope around `data` (null: none) with `metadata`.
std::shared_ptr<Envelope> NewEnvelope(std::shared_ptr<const Record> data, Map metadata = {});

/// What Unwrap found.
struct Unwrapped {
  std::shared_ptr<const Record> record;  // null on failure
  std::optional<Map> metadata;           // set when the value was an envelope
  global::Error err;
};

/// The record of type `type` that `v` carries: the envelope's record (with
/// the envelope's metadata) or the record itself. Failures:
/// "Unwrap: cannot convert envelope data %T to *%T" (the envelope keeps
/// another kind, metadata still given) and "Unwrap: cannot convert %T to
/// *%T", both with %T the value's type name.
Unwrapped Unwrap(const Value& v, std::string_view type);

}  // namespace datapipes
