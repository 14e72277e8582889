#pragma once
// A user's own rows of one record kind: load, patch and delete only what
// the user owns, and tell the owner after each change.
//
//   db::Owned<Tag> tags(h, uid, {.missing = "Tag not found"}, notify);
//   auto t = tags.Patch(id, {"Name", "Updated"}, [&](Tag& t) {
//     t.Name = body.Name;
//     t.Updated = global::Time::Now();
//   });
//   // another user's tag: ExtError 1018 "Tag not found", the row unchanged
//
// Another user's row and a missing row give the same answer, so a caller
// cannot learn which IDs other users hold.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "global/rec.hpp"

namespace db {

/// Writes only the columns of `fields` (declared field names) of the live
/// row with the record's primary key that also meets `where`. Returns the
/// number of rows changed (0 when none has that key or meets `where`). A
/// name that is no column of the record, or a key column, fails before
/// anything is run.
global::Result<std::int64_t> UpdateFieldsRecord(const DB& h, const rec::RecordInfo& info, const void* r,
                                                std::span<const std::string_view> fields, std::string_view where,
                                                const Args& args);
template <rec::Described T>
global::Result<std::int64_t> UpdateFields(const DB& h, const T& r, std::span<const std::string_view> fields,
                                          std::string_view where = {}, const Args& args = {}) {
  return UpdateFieldsRecord(h, rec::Info<T>(), &r, fields, where, args);
}

/// What sets a kind's rows apart per user, and how a missing one is told.
struct OwnedKind {
  /// The user sentence of the 1018 answer ("Tag not found").
  std::string_view missing;
  /// The column that holds the owner's user ID, and the row's ID column.
  std::string_view owner_column = "user_id";
  std::string_view id_column = "id";
};

template <rec::Described T>
class Owned {
 public:
  /// Called with the owner's user ID once a change is written (committed).
  using Notify = std::function<void(std::uint64_t user_id)>;

  Owned(DB h, std::uint64_t user_id, OwnedKind kind, Notify notify = {})
      : h_(std::move(h)),
        user_id_(user_id),
        kind_(kind),
        where_(std::string(kind.id_column) + " = ? AND " + std::string(kind.owner_column) + " = ?"),
        notify_(std::move(notify)) {}

  /// The user's row `id`: ExtError 1018 with the kind's sentence when the
  /// user has none (another user's row included), the store's error when
  /// the read fails.
  global::Result<T> Load(std::uint64_t id) const { return LoadOn(h_, id); }

  /// Loads the user's row `id`, lets `apply` change it and writes back only
  /// the columns of `fields` (declared field names), then notifies the
  /// owner. `apply` returns void, or a global::Error that refuses the change
  /// with nothing written. Returns the row as written. A row gone between
  /// the read and the write is 1018 too.
  template <class Apply>
  global::Result<T> Patch(std::uint64_t id, std::initializer_list<std::string_view> fields, Apply&& apply) const {
    auto row = Load(id);
    if (!row.ok()) return row.error();
    if constexpr (std::is_void_v<std::invoke_result_t<Apply, T&>>) {
      apply(*row);
    } else {
      if (global::Error err = apply(*row)) return err;
    }
    auto n = UpdateFields(h_, *row, std::span<const std::string_view>(fields.begin(), fields.size()),
                          std::string(kind_.owner_column) + " = ?", {user_id_});
    if (!n.ok()) return n.error();
    if (*n == 0) return Missing({});
    Changed();
    return row;
  }

  /// Deletes the user's row `id` in one transaction with `before` (run
  /// first, on the transaction, with the row: the kind's links and
  /// children; an error from it undoes everything), then notifies the
  /// owner. Returns the deleted row. 1018 as Load.
  global::Result<T> Delete(std::uint64_t id,
                           const std::function<global::Error(const DB& tx, const T& row)>& before = {}) const {
    T deleted{};
    global::Error err = h_.Transaction([&](const DB& tx) -> global::Error {
      auto row = LoadOn(tx, id);
      if (!row.ok()) return row.error();
      if (before) {
        if (auto e = before(tx, *row)) return e;
      }
      auto n = tx.DeleteWhere<T>(where_, {id, user_id_});
      if (!n.ok()) return n.error();
      deleted = std::move(row).value();
      return {};
    });
    if (err) return err;
    Changed();
    return deleted;
  }

  /// Inserts `row` as the user's (its UserID set to theirs, its generated
  /// ID written back), then notifies the owner.
  global::Error Create(T& row) const
    requires requires { row.UserID = std::uint64_t{}; }
  {
    row.UserID = user_id_;
    if (auto err = h_.Insert(row)) return err;
    Changed();
    return {};
  }

  /// Tells the owner that their rows of this kind changed (after a create
  /// or a change written elsewhere).
  void Changed() const {
    if (notify_) notify_(user_id_);
  }

  std::uint64_t UserID() const { return user_id_; }
  const DB& Handle() const { return h_; }

 private:
  global::Result<T> LoadOn(const DB& h, std::uint64_t id) const {
    auto r = h.First<T>(where_, {id, user_id_});
    if (r.ok()) return r;
    if (r.error().Is(global::errs::kNotFound)) return Missing(r.error());
    return r.error();
  }

  global::Error Missing(global::Error cause) const {
    return global::NewExtError(global::kCodeNotFound, std::move(cause), kind_.missing);
  }

  DB h_;
  std::uint64_t user_id_;
  OwnedKind kind_;
  std::string where_;
  Notify notify_;
};

}  // namespace db
