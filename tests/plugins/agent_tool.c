// An agent-tool plugin (every host function takes and answers one i64,
// those without an answer give 0): one "call" command whose args pick an operation on
// the host functions of agent tools. "ping" answers at once, "kv" stores and reads back a value,
// "read" reads a workspace file and answers its length and FNV-1a hash,
// "write" writes a file, "list" answers the workspace listing, "market"
// answers the market's latest candle (of the connection named by
// "connection", else the user's first). Built as the plain tool, as one whose
// self-description names a tool the host already has (BUILTIN_NAME), and as
// one that does not describe itself (NO_SPEC: no agent_tool_spec export).
#include <stdio.h>
#include <string.h>

#include "plugin.h"

PLUGIN_IMPORT("extism:host/user", "kv_get") block_t kv_get(block_t);
PLUGIN_IMPORT("extism:host/user", "kv_set") uint64_t kv_set(block_t);
PLUGIN_IMPORT("extism:host/user", "fs_read") block_t fs_read(block_t);
PLUGIN_IMPORT("extism:host/user", "fs_write") uint64_t fs_write(block_t);
PLUGIN_IMPORT("extism:host/user", "fs_list") block_t fs_list(block_t);
PLUGIN_IMPORT("extism:host/user", "market_data") block_t market_data(block_t);

// PLUGIN_ID and TOOL_NAME come as bare words from the build.
#define STR_(x) #x
#define STR(x) STR_(x)
#ifdef PLUGIN_ID
#define PLUGIN_ID_S STR(PLUGIN_ID)
#else
#define PLUGIN_ID_S "agenttool"
#endif
#ifdef TOOL_NAME
#define TOOL_NAME_S STR(TOOL_NAME)
#else
#define TOOL_NAME_S "workspace_probe"
#endif

#define META "{\"pluginId\":\"" PLUGIN_ID_S "\",\"name\":\"" PLUGIN_ID_S "_manifest\",\"description\":\"From the manifest\"," \
  "\"appId\":\"brimel_agents\",\"category\":\"agent_tool\",\"version\":\"1.0.0\",\"resources\":{\"marketData\":true}}"

static char in[1 << 16];
static char out[1 << 16];
static char big[4194304 + 16];

static void respond(const char* s) { plugin_output_str(s); }

// The string value of "key" in the input, copied into buf ("" when absent).
static void str_param(const char* input, const char* key, char* buf, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char* p = strstr(input, pat);
  buf[0] = 0;
  if (p == NULL) return;
  p += strlen(pat);
  size_t i = 0;
  while (p[i] && p[i] != '"' && i + 1 < cap) {
    buf[i] = p[i];
    i++;
  }
  buf[i] = 0;
}

static block_t str_block(const char* s) { return plugin_store(s, strlen(s)); }

// A block's bytes into big, eight at a time.
static uint64_t load_big(block_t b) {
  uint64_t n = host_length(b);
  if (n > sizeof big) n = sizeof big;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = host_load_u64(b + i);
    for (int k = 0; k < 8; k++) big[i + k] = (char)(w >> (8 * k));
  }
  for (; i < n; i++) big[i] = (char)host_load_u8(b + i);
  return n;
}

PLUGIN_EXPORT("meta") int32_t meta(void) {
  respond(META);
  return 0;
}

PLUGIN_EXPORT("get_configuration_fields") int32_t get_configuration_fields(void) {
  respond("[]");
  return 0;
}

PLUGIN_EXPORT("init") int32_t init(void) { return 0; }
PLUGIN_EXPORT("shutdown") int32_t shutdown(void) { return 0; }

#ifndef NO_SPEC
PLUGIN_EXPORT("agent_tool_spec") int32_t agent_tool_spec(void) {
  respond("{\"name\":\"" TOOL_NAME_S "\",\"description\":\"Probes the workspace\",\"schema\":{\"type\":\"object\","
          "\"properties\":{\"op\":{\"type\":\"string\"}},\"required\":[\"op\"]}}");
  return 0;
}
#endif

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  char op[32], a[512], b[512];
  str_param(in, "op", op, sizeof op);
  if (strcmp(op, "ping") == 0) {
    respond("{\"result\":true,\"data\":{\"pong\":true}}");
    return 0;
  }
  if (strcmp(op, "kv") == 0) {
    str_param(in, "key", a, sizeof a);
    str_param(in, "value", b, sizeof b);
    char req[1200];
    snprintf(req, sizeof req, "{\"key\":\"%s\",\"value\":\"%s\"}", a, b);
    kv_set(str_block(req));
    block_t got = kv_get(str_block(a));
    char val[600];
    uint64_t m = got ? plugin_load(got, val, sizeof val - 1) : 0;
    val[m] = 0;
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"found\":%s,\"value\":\"%s\"}}", got ? "true" : "false", val);
    respond(out);
    return 0;
  }
  if (strcmp(op, "read") == 0) {
    str_param(in, "path", a, sizeof a);
    block_t got = fs_read(str_block(a));
    uint64_t len = got ? load_big(got) : 0;
    uint64_t h = 1469598103934665603ull;
    for (uint64_t i = 0; i < len; i++) h = (h ^ (uint8_t)big[i]) * 1099511628211ull;
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"found\":%s,\"len\":%llu,\"fnv\":\"%016llx\"}}",
             got ? "true" : "false", (unsigned long long)len, (unsigned long long)h);
    respond(out);
    return 0;
  }
  if (strcmp(op, "write") == 0) {
    str_param(in, "path", a, sizeof a);
    str_param(in, "content", b, sizeof b);
    char req[1200];
    snprintf(req, sizeof req, "{\"path\":\"%s\",\"content\":\"%s\"}", a, b);
    fs_write(str_block(req));
    respond("{\"result\":true,\"data\":{\"written\":true}}");
    return 0;
  }
  if (strcmp(op, "list") == 0 || strcmp(op, "market") == 0) {
    block_t got;
    if (op[0] == 'l') {
      got = fs_list(str_block(""));
    } else {
      str_param(in, "market", a, sizeof a);
      str_param(in, "connection", b, sizeof b);
      char req[1200];
      if (b[0]) {
        snprintf(req, sizeof req,
                 "{\"market\":\"%s\",\"assetType\":\"spot\",\"timeframe\":\"1h\",\"connectionId\":%s}", a, b);
      } else {
        snprintf(req, sizeof req, "{\"market\":\"%s\",\"assetType\":\"spot\",\"timeframe\":\"1h\"}", a);
      }
      got = market_data(str_block(req));
    }
    char ans[8192];
    uint64_t m = got ? plugin_load(got, ans, sizeof ans - 1) : 0;
    ans[m] = 0;
    snprintf(out, sizeof out, "{\"result\":true,\"data\":%s}", m ? ans : "null");
    respond(out);
    return 0;
  }
  respond("{\"result\":false,\"error\":\"unknown op\"}");
  return 0;
}
