// Imports of the plugin ABI for the C test plugins: the kernel functions of
// "extism:host/env" and a few helpers on top of them. Block offsets are
// opaque handles into the host's memory; bytes move through load/store.
#pragma once
#include <stdint.h>

#define PLUGIN_IMPORT(mod, fn) __attribute__((import_module(mod), import_name(fn)))
#define PLUGIN_EXPORT(name) __attribute__((export_name(name)))

typedef uint64_t block_t;

PLUGIN_IMPORT("extism:host/env", "input_length") uint64_t host_input_length(void);
PLUGIN_IMPORT("extism:host/env", "input_load_u8") uint8_t host_input_load_u8(uint64_t);
PLUGIN_IMPORT("extism:host/env", "input_load_u64") uint64_t host_input_load_u64(uint64_t);
PLUGIN_IMPORT("extism:host/env", "length") uint64_t host_length(block_t);
PLUGIN_IMPORT("extism:host/env", "alloc") block_t host_alloc(uint64_t);
PLUGIN_IMPORT("extism:host/env", "free") void host_free(block_t);
PLUGIN_IMPORT("extism:host/env", "output_set") void host_output_set(block_t, uint64_t);
PLUGIN_IMPORT("extism:host/env", "error_set") void host_error_set(block_t);
PLUGIN_IMPORT("extism:host/env", "config_get") block_t host_config_get(block_t);
PLUGIN_IMPORT("extism:host/env", "var_get") block_t host_var_get(block_t);
PLUGIN_IMPORT("extism:host/env", "var_set") void host_var_set(block_t, block_t);
PLUGIN_IMPORT("extism:host/env", "store_u8") void host_store_u8(block_t, uint8_t);
PLUGIN_IMPORT("extism:host/env", "load_u8") uint8_t host_load_u8(block_t);
PLUGIN_IMPORT("extism:host/env", "store_u64") void host_store_u64(block_t, uint64_t);
PLUGIN_IMPORT("extism:host/env", "load_u64") uint64_t host_load_u64(block_t);
PLUGIN_IMPORT("extism:host/env", "log_info") void host_log_info(block_t);
PLUGIN_IMPORT("extism:host/env", "log_error") void host_log_error(block_t);
PLUGIN_IMPORT("extism:host/env", "http_request") block_t host_http_request(block_t, block_t);

static inline uint64_t plugin_strlen(const char* s) {
  uint64_t n = 0;
  while (s[n]) n++;
  return n;
}

// Reads the whole input into buf (at most cap bytes); returns its length.
static inline uint64_t plugin_input(char* buf, uint64_t cap) {
  uint64_t n = host_input_length();
  if (n > cap) n = cap;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = host_input_load_u64(i);
    for (int k = 0; k < 8; k++) buf[i + k] = (char)(w >> (8 * k));
  }
  for (; i < n; i++) buf[i] = (char)host_input_load_u8(i);
  return n;
}

// Copies n bytes into a new block.
static inline block_t plugin_store(const char* s, uint64_t n) {
  block_t b = host_alloc(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    for (int k = 0; k < 8; k++) w |= (uint64_t)(uint8_t)s[i + k] << (8 * k);
    host_store_u64(b + i, w);
  }
  for (; i < n; i++) host_store_u8(b + i, (uint8_t)s[i]);
  return b;
}

// Copies a block into buf (at most cap bytes); returns its length.
static inline uint64_t plugin_load(block_t b, char* buf, uint64_t cap) {
  uint64_t n = host_length(b);
  if (n > cap) n = cap;
  for (uint64_t i = 0; i < n; i++) buf[i] = (char)host_load_u8(b + i);
  return n;
}

static inline void plugin_output(const char* s, uint64_t n) { host_output_set(plugin_store(s, n), n); }
static inline void plugin_output_str(const char* s) { plugin_output(s, plugin_strlen(s)); }
static inline void plugin_error_str(const char* s) { host_error_set(plugin_store(s, plugin_strlen(s))); }
