// The host functions of the taxes app that import and report plugins
// import from "extism:host/user" (a plugin imports only those it calls): each takes the block of a JSON request
// and answers the block of a JSON answer (log_record answers its argument).
#pragma once
#include "plugin.h"

#define TAXES_IMPORT(fn) PLUGIN_IMPORT("extism:host/user", fn)

TAXES_IMPORT("log_record") block_t taxes_log_record(block_t);
TAXES_IMPORT("time_now") block_t taxes_time_now(block_t);
TAXES_IMPORT("sleep_ms") block_t taxes_sleep_ms(block_t);
TAXES_IMPORT("http_request") block_t taxes_http_request(block_t);
TAXES_IMPORT("get_records") block_t taxes_get_records(block_t);
TAXES_IMPORT("get_settings") block_t taxes_get_settings(block_t);
TAXES_IMPORT("submit_report_entry") block_t taxes_submit_report_entry(block_t);
TAXES_IMPORT("submit_report_summary") block_t taxes_submit_report_summary(block_t);
TAXES_IMPORT("submit_report_monthly_summaries") block_t taxes_submit_report_monthly_summaries(block_t);
TAXES_IMPORT("report_progress") block_t taxes_report_progress(block_t);
TAXES_IMPORT("kv_put") block_t taxes_kv_put(block_t);
TAXES_IMPORT("kv_get") block_t taxes_kv_get(block_t);
TAXES_IMPORT("kv_delete") block_t taxes_kv_delete(block_t);
TAXES_IMPORT("kv_list") block_t taxes_kv_list(block_t);
TAXES_IMPORT("fifo_reset") block_t taxes_fifo_reset(block_t);
TAXES_IMPORT("fifo_add_lot") block_t taxes_fifo_add_lot(block_t);
TAXES_IMPORT("fifo_dispose") block_t taxes_fifo_dispose(block_t);
TAXES_IMPORT("fifo_move_lots") block_t taxes_fifo_move_lots(block_t);
TAXES_IMPORT("fifo_get_balance") block_t taxes_fifo_get_balance(block_t);
TAXES_IMPORT("fifo_save_state") block_t taxes_fifo_save_state(block_t);
TAXES_IMPORT("fifo_restore_state") block_t taxes_fifo_restore_state(block_t);
TAXES_IMPORT("submit_trade") block_t taxes_submit_trade(block_t);
TAXES_IMPORT("submit_transfer") block_t taxes_submit_transfer(block_t);
TAXES_IMPORT("bgjob_create") block_t taxes_bgjob_create(block_t);
TAXES_IMPORT("bgjob_update") block_t taxes_bgjob_update(block_t);
TAXES_IMPORT("bgjob_complete") block_t taxes_bgjob_complete(block_t);
TAXES_IMPORT("bgjob_fail") block_t taxes_bgjob_fail(block_t);

// Sends `request` (a C string) to `fn` and copies the answer into `buf`
// (at most cap - 1 bytes, NUL-terminated); 0 when there was no answer.
static inline uint64_t taxes_call(block_t (*fn)(block_t), const char* request, char* buf, uint64_t cap) {
  block_t answer = fn(plugin_store(request, plugin_strlen(request)));
  uint64_t n = answer ? plugin_load(answer, buf, cap - 1) : 0;
  buf[n] = 0;
  return n;
}

// The entry points every taxes plugin exports besides its own: "meta"
// answering the manifest `meta_json`, no configuration fields, and "init"
// and "shutdown" that do nothing.
#define TAXES_STANDARD_EXPORTS(meta_json)                                       \
  PLUGIN_EXPORT("meta") int32_t meta(void) {                                    \
    plugin_output_str(meta_json);                                               \
    return 0;                                                                   \
  }                                                                             \
  PLUGIN_EXPORT("get_configuration_fields") int32_t get_configuration_fields(void) { \
    plugin_output_str("[]");                                                    \
    return 0;                                                                   \
  }                                                                             \
  PLUGIN_EXPORT("init") int32_t init(void) { return 0; }                        \
  PLUGIN_EXPORT("shutdown") int32_t shutdown(void) { return 0; }
