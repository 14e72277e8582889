// A WASI reactor exchange plugin for the data-source tests, built in
// variants (see CMakeLists.txt):
//   default          every export; declared capabilities, one rate rule,
//                    modifyOrders
//   -DNO_MODIFY      the same without modifyOrders ("not supported")
//   -DLEGACY         no get_order_capabilities; rate rules []
//   -DBARE           none of the optional exports (no fields, capabilities
//                    or rules)
//   -DNULL_CAPS      capabilities answered as null
//   -DBAD_RULES      rate rules that are not JSON
//
// Its one field, "apiKey", is sealed and masked. `init` keeps the FNV-1a
// hash (16 hex digits) of the init data it was given; "configHash" answers
// it. "getOHLCV" sends a GET to <config "restBase">/ohlcv through
// http_request and answers the body as the candle list; "ohlcvStream"
// answers a stream marker towards <config "wsBase">/candles, whose JSON
// object frames are the stream's candles; "createOrders",
// "cancelOrders" and "modifyOrders" answer what they were sent (the order
// ID given by the params' "newId" when present); "__trap" traps, and
// "__trapUsed" traps on an instance that has served a command before (a
// rebuilt one answers it).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin.h"

PLUGIN_IMPORT("extism:host/user", "http_request") block_t host_user_http_request(block_t);

#define META                                                                                              \
  "{\"pluginId\":\"" PLUGIN_ID "\",\"name\":\"Test Exchange\",\"appId\":\"datasrc\",\"category\":\"cex\"," \
  "\"version\":\"1.0.0\",\"features\":[\"ohlcv\",\"trading\"],\"resources\":{"                            \
  "\"allowedNetworkTargets\":[{\"pattern\":\"http://127.0.0.1:65535/*\"},"                              \
  "{\"pattern\":\"ws://127.0.0.1:65534/*\"}]}}"

static char in[1 << 16];
static char out[1 << 18];
static char init_data[4096];
static char config_hash[17] = "";

static uint64_t read_input(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  return n;
}

static int is(const char* input, const char* name) {
  char key[96];
  snprintf(key, sizeof key, "\"name\":\"%s\"", name);
  return strstr(input, key) != NULL;
}

static void respond(const char* s) { plugin_output_str(s); }

// The text value of "key" in s (no escapes), copied into buf; 0 when absent.
static int text_value(const char* s, const char* key, char* buf, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char* p = strstr(s, pat);
  if (p == NULL) return 0;
  p += strlen(pat);
  size_t i = 0;
  while (p[i] && p[i] != '"' && i + 1 < cap) {
    buf[i] = p[i];
    i++;
  }
  buf[i] = 0;
  return 1;
}

PLUGIN_EXPORT("meta") int32_t meta(void) {
  respond(META);
  return 0;
}

#ifndef BARE
PLUGIN_EXPORT("get_configuration_fields") int32_t get_configuration_fields(void) {
  respond("[{\"name\":\"apiKey\",\"label\":\"API key\",\"type\":\"password\",\"required\":true,"
          "\"encrypt\":true,\"mask\":true},"
          "{\"name\":\"restBase\",\"label\":\"REST base\",\"type\":\"text\"},"
          "{\"name\":\"wsBase\",\"label\":\"Stream base\",\"type\":\"text\"}]");
  return 0;
}
#endif

#if !defined(BARE) && !defined(LEGACY)
PLUGIN_EXPORT("get_order_capabilities") int32_t get_order_capabilities(void) {
#ifdef NULL_CAPS
  respond("null");
#else
  respond("{\"assetTypes\":[\"spot\",\"perp\"],\"orderTypes\":[\"limit\",\"market\",\"stop_limit\","
          "\"take_profit_limit\",\"take_profit_market\"],\"timeInForce\":[\"gtc\",\"ioc\"],"
          "\"reduceOnly\":true,\"clientOrderId\":true}");
#endif
  return 0;
}
#endif

#ifndef BARE
PLUGIN_EXPORT("get_rate_limits") int32_t get_rate_limits(void) {
#if defined(LEGACY)
  respond("[]");
#elif defined(BAD_RULES)
  respond("[{not json");
#else
  respond("[{\"command\":\"*\",\"scope\":[\"user_id\"],\"rps\":5,\"burst\":2,\"cost\":1}]");
#endif
  return 0;
}
#endif

// FNV-1a over the bytes.
static void fnv_hex(const char* s, uint64_t n, char* hex) {
  uint64_t h = 1469598103934665603ULL;
  for (uint64_t i = 0; i < n; i++) {
    h ^= (uint8_t)s[i];
    h *= 1099511628211ULL;
  }
  snprintf(hex, 17, "%016llx", (unsigned long long)h);
}

PLUGIN_EXPORT("init") int32_t init(void) {
  uint64_t n = plugin_input(init_data, sizeof init_data - 1);
  init_data[n] = 0;
  fnv_hex(init_data, n, config_hash);
  return 0;
}

PLUGIN_EXPORT("shutdown") int32_t shutdown(void) { return 0; }

static int b64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The base64 text that follows "key":" in s, decoded into buf (at most
// cap-1 bytes); its length.
static size_t b64_value(const char* s, const char* key, char* buf, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char* b = strstr(s, pat);
  size_t i = 0;
  if (b != NULL) {
    unsigned acc = 0;
    int bits = 0;
    for (b += strlen(pat); *b && *b != '"' && i + 1 < cap; b++) {
      int v = b64(*b);
      if (v < 0) continue;
      acc = (acc << 6) | (unsigned)v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        buf[i++] = (char)((acc >> bits) & 0xff);
      }
    }
  }
  buf[i] = 0;
  return i;
}

// GET url through the host; the response body (base64 in the host's
// answer) is copied decoded into body.
static int http_get(const char* url, char* body, size_t cap, int* status) {
  char req[1024];
  snprintf(req, sizeof req, "{\"url\":\"%s\",\"method\":\"GET\"}", url);
  block_t r = host_user_http_request(plugin_store(req, strlen(req)));
  static char ans[1 << 18];
  uint64_t m = r ? plugin_load(r, ans, sizeof ans - 1) : 0;
  ans[m] = 0;
  const char* st = strstr(ans, "\"status\":");
  *status = st ? atoi(st + 9) : 0;
  const char* b = strstr(ans, "\"body\":\"");
  if (b == NULL) return 0;
  b += 8;
  size_t i = 0;
  unsigned acc = 0;
  int bits = 0;
  for (; *b && *b != '"' && i + 1 < cap; b++) {
    int v = b64(*b);
    if (v < 0) continue;
    acc = (acc << 6) | (unsigned)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      body[i++] = (char)((acc >> bits) & 0xff);
    }
  }
  body[i] = 0;
  return 1;
}

// The params object of the command, as sent (nesting and strings
// respected).
static const char* params_of(const char* s) {
  static char buf[1 << 15];
  const char* p = strstr(s, "\"params\":");
  if (p == NULL) return "{}";
  p += 9;
  int depth = 0, str = 0;
  size_t i = 0;
  for (; p[i] && i + 1 < sizeof buf; i++) {
    char c = p[i];
    buf[i] = c;
    if (str) {
      if (c == '\\' && p[i + 1]) {
        i++;
        buf[i] = p[i];
      } else if (c == '"') {
        str = 0;
      }
      continue;
    }
    if (c == '"') str = 1;
    if (c == '{' || c == '[') depth++;
    if ((c == '}' || c == ']') && --depth == 0) {
      i++;
      break;
    }
  }
  buf[i] = 0;
  return buf;
}

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  static int served = 0;
  read_input();
  if (is(in, "__trap")) __builtin_trap();
  if (is(in, "__trapUsed") && served > 0) __builtin_trap();
  served++;
  if (is(in, "configHash")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"hash\":\"%s\"}}", config_hash);
    respond(out);
    return 0;
  }
  if (is(in, "getMarkets")) {
    respond("{\"result\":true,\"data\":[{\"symbol\":\"BTC/USDT\",\"base\":\"BTC\",\"quote\":\"USDT\","
            "\"assetType\":\"spot\"},7,\"text\"]}");
    return 0;
  }
  if (is(in, "getOHLCV")) {
    char base[256] = "", tf[16] = "", url[512];
    text_value(init_data, "restBase", base, sizeof base);
    text_value(in, "timeframe", tf, sizeof tf);
    const char* lim = strstr(in, "\"limit\":");
    int limit = lim ? atoi(lim + 8) : 0;
    snprintf(url, sizeof url, "%s/ohlcv?timeframe=%s&limit=%d", base, tf, limit);
    static char body[1 << 17];
    int status = 0;
    if (!http_get(url, body, sizeof body, &status) || status != 200) {
      snprintf(out, sizeof out, "{\"result\":false,\"error\":\"upstream status %d\"}", status);
      respond(out);
      return 0;
    }
    snprintf(out, sizeof out, "{\"result\":true,\"data\":%s}", body);
    respond(out);
    return 0;
  }
  if (is(in, "ohlcvStream")) {
    char base[256] = "";
    text_value(init_data, "wsBase", base, sizeof base);
    snprintf(out, sizeof out,
             "{\"result\":true,\"responseType\":\"StreamMarker\",\"data\":{\"_stream\":true,"
             "\"streamID\":\"ohlcv\",\"websocketUrl\":\"%s/candles\"}}",
             base);
    respond(out);
    return 0;
  }
  if (is(in, "createOrders")) {
    char id[64] = "ord-1";
    text_value(in, "newId", id, sizeof id);
    snprintf(out, sizeof out, "{\"result\":true,\"data\":[{\"id\":\"%s\",\"status\":\"open\",\"sent\":%s}]}", id,
             params_of(in));
    respond(out);
    return 0;
  }
  if (is(in, "cancelOrders")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"sent\":%s}}", params_of(in));
    respond(out);
    return 0;
  }
  if (is(in, "modifyOrders")) {
#ifdef NO_MODIFY
    respond("{\"result\":false,\"error\":\"modifyOrders is not supported\"}");
#else
    char id[64] = "ord-1";
    text_value(in, "newId", id, sizeof id);
    snprintf(out, sizeof out, "{\"result\":true,\"data\":[{\"id\":\"%s\",\"sent\":%s}]}", id, params_of(in));
    respond(out);
#endif
    return 0;
  }
  respond("{\"result\":true,\"data\":{\"echo\":true}}");
  return 0;
}

// A frame of the candle stream: a JSON object is a candle, anything else
// is skipped.
PLUGIN_EXPORT("handle_stream_message") int32_t handle_stream_message(void) {
  static char frame[1 << 12];
  read_input();
  size_t n = b64_value(in, "message", frame, sizeof frame);
  if (n == 0 || frame[0] != '{') {
    respond("{\"success\":true,\"action\":\"\"}");
    return 0;
  }
  snprintf(out, sizeof out, "{\"success\":true,\"action\":\"data\",\"data\":%s}", frame);
  respond(out);
  return 0;
}
