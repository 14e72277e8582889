// Freestanding: hands its input to one of the host's own functions under
// "extism:host/user" and answers with the document the host returned (or
// "#<n>" with the plain result when it is not an answer block: log_record,
// sleep_ms and no answer at all).
#include "plugin.h"

PLUGIN_IMPORT("extism:host/user", "http_request") block_t host_user_http_request(block_t);
PLUGIN_IMPORT("extism:host/user", "log_record") block_t host_log_record(block_t);
PLUGIN_IMPORT("extism:host/user", "time_now") block_t host_time_now(block_t);
PLUGIN_IMPORT("extism:host/user", "sleep_ms") uint64_t host_sleep_ms(uint64_t);
PLUGIN_IMPORT("extism:host/user", "bgjob_create") block_t host_bgjob_create(block_t);
PLUGIN_IMPORT("extism:host/user", "bgjob_update") block_t host_bgjob_update(block_t);
PLUGIN_IMPORT("extism:host/user", "bgjob_complete") block_t host_bgjob_complete(block_t);
PLUGIN_IMPORT("extism:host/user", "bgjob_fail") block_t host_bgjob_fail(block_t);

static char buf[1 << 16];

static void answer_number(uint64_t v) {
  char tmp[24];
  int n = 0;
  tmp[n++] = '#';
  char digits[21];
  int d = 0;
  do {
    digits[d++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (d) tmp[n++] = digits[--d];
  block_t b = plugin_store(tmp, (uint64_t)n);
  host_output_set(b, (uint64_t)n);
}

static void answer_block(block_t r) {
  if (r == 0) {
    answer_number(0);
    return;
  }
  host_output_set(r, host_length(r));
}

static block_t input_block(void) {
  uint64_t n = plugin_input(buf, sizeof buf);
  return plugin_store(buf, n);
}

PLUGIN_EXPORT("call_http_request") int32_t call_http_request(void) {
  answer_block(host_user_http_request(input_block()));
  return 0;
}

// The host sends the configured request document for every command.
PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  static const char key[] = "request";
  block_t k = plugin_store(key, sizeof key - 1);
  block_t req = host_config_get(k);
  host_user_http_request(req);
  static const char ok[] = "{\"result\":true}";
  block_t b = plugin_store(ok, sizeof ok - 1);
  host_output_set(b, sizeof ok - 1);
  return 0;
}

PLUGIN_EXPORT("call_log_record") int32_t call_log_record(void) {
  block_t in = input_block();
  block_t r = host_log_record(in);
  answer_number(r == in ? 1 : 0);
  return 0;
}

PLUGIN_EXPORT("call_time_now") int32_t call_time_now(void) {
  answer_block(host_time_now(0));
  return 0;
}

// The input is the decimal argument; "-1" passes the all-ones value.
PLUGIN_EXPORT("call_sleep_ms") int32_t call_sleep_ms(void) {
  uint64_t n = plugin_input(buf, 32);
  uint64_t v = 0;
  if (n > 0 && buf[0] == '-') {
    v = ~(uint64_t)0;
  } else {
    for (uint64_t i = 0; i < n; i++) v = v * 10 + (uint64_t)(buf[i] - '0');
  }
  answer_number(host_sleep_ms(v));
  return 0;
}

PLUGIN_EXPORT("call_bgjob_create") int32_t call_bgjob_create(void) {
  answer_block(host_bgjob_create(input_block()));
  return 0;
}

PLUGIN_EXPORT("call_bgjob_update") int32_t call_bgjob_update(void) {
  answer_block(host_bgjob_update(input_block()));
  return 0;
}

PLUGIN_EXPORT("call_bgjob_complete") int32_t call_bgjob_complete(void) {
  answer_block(host_bgjob_complete(input_block()));
  return 0;
}

PLUGIN_EXPORT("call_bgjob_fail") int32_t call_bgjob_fail(void) {
  answer_block(host_bgjob_fail(input_block()));
  return 0;
}
