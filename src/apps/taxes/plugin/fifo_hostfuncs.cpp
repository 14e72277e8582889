#include "apps/taxes/plugin/fifo_hostfuncs.hpp"

#include "apps/taxes/plugin/kv.hpp"

namespace taxes {

namespace tax = plugin_common::tax;

namespace {

using Decimal = fifo::Decimal;

global::Result<Decimal> ReadDecimal(const std::string& text) { return tax::ParseDecimal(text); }

}  // namespace

HostFunction NewFifoResetHostFunction(FifoBooks m) {
  return ServeWithoutRequest<tax::FifoStateResponse>("fifo_reset", [m](const HostScope&) {
    m->Reset();
    return tax::FifoStateResponse{.Result = true};
  });
}

HostFunction NewFifoAddLotHostFunction(FifoBooks m) {
  return Serve<tax::FifoAddLotRequest, tax::FifoStateResponse>(
      "fifo_add_lot", [m](const HostScope&, tax::FifoAddLotRequest& req) {
        using R = tax::FifoStateResponse;
        auto ts = global::ParseRFC3339(req.Ts);
        if (!ts.ok()) return Failed<R>("invalid timestamp: " + ts.error().Text());
        auto amount = ReadDecimal(req.Amount);
        if (!amount.ok()) return Failed<R>("invalid amount: " + amount.error().Text());
        auto cost = ReadDecimal(req.CostBasis);
        if (!cost.ok()) return Failed<R>("invalid cost_basis: " + cost.error().Text());
        Decimal fee;
        if (!req.Fee.empty()) {
          auto f = ReadDecimal(req.Fee);
          if (!f.ok()) return Failed<R>("invalid fee: " + f.error().Text());
          fee = *f;
        }
        m->Book(req.Account, req.Asset)
            .AddLot(fifo::Lot{.ID = std::move(req.ID),
                              .Ts = *ts,
                              .Amount = *amount,
                              .Remaining = *amount,
                              .CostBasis = *cost,
                              .Fee = fee,
                              .Metadata = std::move(req.Metadata)});
        return R{.Result = true};
      });
}

HostFunction NewFifoDisposeHostFunction(FifoBooks m) {
  return Serve<tax::FifoDisposeRequest, tax::FifoDisposeResponse>(
      "fifo_dispose", [m](const HostScope&, tax::FifoDisposeRequest& req) {
        using R = tax::FifoDisposeResponse;
        auto ts = global::ParseRFC3339(req.Ts);
        if (!ts.ok()) return Failed<R>("invalid timestamp: " + ts.error().Text());
        auto amount = ReadDecimal(req.Amount);
        if (!amount.ok()) return Failed<R>("invalid amount: " + amount.error().Text());
        fifo::DisposalResult d = m->Book(req.Account, req.Asset).Dispose(*ts, *amount);
        R out{.Result = true,
              .MatchedAmount = tax::FormatDecimal(d.MatchedAmount),
              .UnmatchedAmount = tax::FormatDecimal(d.UnmatchedAmount)};
        out.Matches.reserve(d.Matches.size());
        for (const auto& match : d.Matches) {
          out.Matches.push_back({.LotID = match.LotID,
                                 .LotTs = tax::FormatTime(match.LotTs),
                                 .Amount = tax::FormatDecimal(match.Amount),
                                 .CostBasis = tax::FormatDecimal(match.CostBasis),
                                 .Fee = tax::FormatDecimal(match.Fee),
                                 .HoldingDays = match.HoldingDays});
        }
        return out;
      });
}

HostFunction NewFifoMoveLotsHostFunction(FifoBooks m) {
  return Serve<tax::FifoMoveLotsRequest, tax::FifoMoveLotsResponse>(
      "fifo_move_lots", [m](const HostScope&, tax::FifoMoveLotsRequest& req) {
        using R = tax::FifoMoveLotsResponse;
        auto amount = ReadDecimal(req.Amount);
        if (!amount.ok()) return Failed<R>("invalid amount: " + amount.error().Text());
        fifo::MoveLotsResult moved = m->Book(req.FromAccount, req.Asset).MoveLots(req.ToAccount, *amount);
        fifo::Engine& target = m->Book(req.ToAccount, req.Asset);
        for (auto& part : moved.Moved) target.AddLot(std::move(part));
        return R{.Result = true,
                 .MovedCount = static_cast<std::int64_t>(moved.Moved.size()),
                 .MovedAmount = tax::FormatDecimal(moved.MovedAmount),
                 .Shortfall = tax::FormatDecimal(moved.Shortfall)};
      });
}

HostFunction NewFifoGetBalanceHostFunction(FifoBooks m) {
  return Serve<tax::FifoGetBalanceRequest, tax::FifoGetBalanceResponse>(
      "fifo_get_balance", [m](const HostScope&, tax::FifoGetBalanceRequest& req) {
        return tax::FifoGetBalanceResponse{.Result = true,
                                           .Balance = tax::FormatDecimal(m->Book(req.Account, req.Asset).Balance())};
      });
}

HostFunction NewFifoSaveStateHostFunction(FifoBooks m, db::DB store, std::uint64_t user_id, std::string plugin_id,
                                          const logging::Logger& log) {
  return Serve<tax::FifoStateRequest, tax::FifoStateResponse>(
      "fifo_save_state", [m, store, user_id, plugin_id = std::move(plugin_id), &log](const HostScope& scope,
                                                                                     tax::FifoStateRequest& req) {
        using R = tax::FifoStateResponse;
        auto state = m->Serialize();
        if (!state.ok()) return Failed<R>("serialize failed: " + state.error().Text());
        auto id = KVPut(store.WithContext(scope.ctx),
                        {.user_id = user_id, .plugin_id = plugin_id, .ns = std::string(kFifoNamespace), .key = req.Key},
                        *state);
        if (!id.ok()) {
          log.Errorf("fifo_save_state failed: %v", id.error());
          return Failed<R>("failed to save state");
        }
        return R{.Result = true};
      });
}

HostFunction NewFifoRestoreStateHostFunction(FifoBooks m, db::DB store, std::uint64_t user_id,
                                             std::string plugin_id) {
  return Serve<tax::FifoStateRequest, tax::FifoStateResponse>(
      "fifo_restore_state",
      [m, store, user_id, plugin_id = std::move(plugin_id)](const HostScope& scope, tax::FifoStateRequest& req) {
        using R = tax::FifoStateResponse;
        auto saved = KVGet(store.WithContext(scope.ctx), {.user_id = user_id,
                                                          .plugin_id = plugin_id,
                                                          .ns = std::string(kFifoNamespace),
                                                          .key = req.Key});
        // A missing state, or one the store cannot give, is not found.
        if (!saved.ok() || !saved->has_value()) return R{.Result = true};
        if (auto err = m->Restore(**saved)) return Failed<R>("restore failed: " + err.Text());
        return R{.Result = true, .Found = true};
      });
}

}  // namespace taxes
