#pragma once
// The seven FIFO host functions of report plugins, all over one manager of
// books that the report recipe makes per plugin build: fifo_reset,
// fifo_add_lot, fifo_dispose, fifo_move_lots, fifo_get_balance, and
// fifo_save_state / fifo_restore_state, which keep the books in the plugin
// key-value store under namespace "fifo" and the key the plugin names.
// Decimals are read through the capped parser and written in plain form;
// a rejected request changes no book.

#include <cstdint>
#include <memory>
#include <string>

#include "apps/taxes/fifo/manager.hpp"
#include "apps/taxes/plugin/hostcall.hpp"
#include "db/db.hpp"
#include "global/logging.hpp"

namespace taxes {

using FifoBooks = std::shared_ptr<fifo::FIFOManager>;

HostFunction NewFifoResetHostFunction(FifoBooks m);
HostFunction NewFifoAddLotHostFunction(FifoBooks m);
HostFunction NewFifoDisposeHostFunction(FifoBooks m);
HostFunction NewFifoMoveLotsHostFunction(FifoBooks m);
HostFunction NewFifoGetBalanceHostFunction(FifoBooks m);
/// Store failures are logged on `log` and answered "failed to save state".
HostFunction NewFifoSaveStateHostFunction(FifoBooks m, db::DB store, std::uint64_t user_id, std::string plugin_id,
                                          const logging::Logger& log);
HostFunction NewFifoRestoreStateHostFunction(FifoBooks m, db::DB store, std::uint64_t user_id,
                                             std::string plugin_id);

}  // namespace taxes
