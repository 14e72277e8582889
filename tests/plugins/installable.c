// A WASI reactor plugin of the plugins test app, built in several variants
// (VARIANT) that differ in their manifest and exports, for the install,
// update and test-run tests. Commands: "fetch" sends a GET to params.url
// through http_request and answers the status; "write" writes
// /data/out.txt; "readlink" reads /data/link/hostname (a link the test
// places pointing outside); "fail" ends with exit code 3; "cached" asks to
// be cached for 30 s; "version" answers the manifest's version; "init"
// answers the init data it was given (as JSON).
//
// The network target's port is the placeholder 65535 ("PPPPP" would not
// parse); tests that need their own upstream patch those five bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin.h"

PLUGIN_IMPORT("extism:host/user", "http_request") block_t host_user_http_request(block_t);

#define TARGETS "\"allowedNetworkTargets\":[{\"pattern\":\"http://127.0.0.1:65535/*\"}]"
#define FSWRITE "\"fsWriteAccess\":{\"/data\":\"/data\"}"

#if VARIANT == 1  // the first release
#define VERSION "1.0.0"
#define META "{\"pluginId\":\"testplug\",\"name\":\"Test Plug\",\"appId\":\"plugins_app\",\"category\":\"probe\"," \
  "\"version\":\"1.0.0\",\"features\":[\"alpha\",\"beta\"],\"resources\":{" TARGETS "," FSWRITE "}}"
#elif VARIANT == 2  // a newer release with one more target
#define VERSION "2.0.0"
#define META "{\"pluginId\":\"testplug\",\"name\":\"Test Plug\",\"appId\":\"plugins_app\",\"category\":\"probe\"," \
  "\"version\":\"2.0.0\",\"features\":[\"alpha\"],\"resources\":{\"allowedNetworkTargets\":[" \
  "{\"pattern\":\"http://127.0.0.1:65535/*\"},{\"pattern\":\"https://api.example.com/*\"}]," FSWRITE "}}"
#elif VARIANT == 3  // another app and an unknown category
#define VERSION "1.0.0"
#define META "{\"pluginId\":\"otherplug\",\"name\":\"Other\",\"appId\":\"other_app\",\"category\":\"nope\"," \
  "\"version\":\"1.0.0\"}"
#elif VARIANT == 4  // an unknown category, missing an export (below)
#define VERSION "1.0.0"
#define NO_CONFIG_FIELDS 1
#define META "{\"pluginId\":\"catplug\",\"name\":\"Cat\",\"appId\":\"plugins_app\",\"category\":\"nope\"," \
  "\"version\":\"1.0.0\"}"
#elif VARIANT == 5  // the right category, missing an export
#define VERSION "1.0.0"
#define NO_CONFIG_FIELDS 1
#define META "{\"pluginId\":\"noexport\",\"name\":\"No Export\",\"appId\":\"plugins_app\",\"category\":\"probe\"," \
  "\"version\":\"1.0.0\"}"
#elif VARIANT == 6  // a plugin ID of two letters
#define VERSION "1.0.0"
#define META "{\"pluginId\":\"ab\",\"name\":\"Short\",\"appId\":\"plugins_app\",\"category\":\"probe\"," \
  "\"version\":\"1.0.0\"}"
#elif VARIANT == 7  // a second plugin of the same category
#define VERSION "1.0.0"
#define META "{\"pluginId\":\"secondplug\",\"name\":\"Second\",\"appId\":\"plugins_app\",\"category\":\"probe\"," \
  "\"version\":\"1.0.0\",\"features\":[\"beta\"]}"
#else
#error unknown VARIANT
#endif

static char in[1 << 16];
static char out[1 << 16];
static char init_data[512];

static int is(const char* input, const char* name) {
  char key[96];
  snprintf(key, sizeof key, "\"name\":\"%s\"", name);
  return strstr(input, key) != NULL;
}

static void respond(const char* s) { plugin_output_str(s); }

PLUGIN_EXPORT("meta") int32_t meta(void) {
  respond(META);
  return 0;
}

#ifndef NO_CONFIG_FIELDS
PLUGIN_EXPORT("get_configuration_fields") int32_t get_configuration_fields(void) {
  respond("[]");
  return 0;
}
#endif

PLUGIN_EXPORT("init") int32_t init(void) {
  uint64_t n = plugin_input(init_data, sizeof init_data - 1);
  init_data[n] = 0;
  return 0;
}

PLUGIN_EXPORT("shutdown") int32_t shutdown(void) { return 0; }

// The value of "url" in the input, copied into buf.
static int url_param(const char* input, char* buf, size_t cap) {
  const char* p = strstr(input, "\"url\":\"");
  if (p == NULL) return 0;
  p += 7;
  size_t i = 0;
  while (p[i] && p[i] != '"' && i + 1 < cap) {
    buf[i] = p[i];
    i++;
  }
  buf[i] = 0;
  return 1;
}

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  if (is(in, "fetch")) {
    char url[512];
    if (!url_param(in, url, sizeof url)) {
      respond("{\"result\":false,\"error\":\"no url\"}");
      return 0;
    }
    char req[700];
    snprintf(req, sizeof req, "{\"url\":\"%s\",\"method\":\"GET\"}", url);
    block_t r = host_user_http_request(plugin_store(req, strlen(req)));
    char ans[4096];
    uint64_t m = r ? plugin_load(r, ans, sizeof ans - 1) : 0;
    ans[m] = 0;
    const char* st = strstr(ans, "\"status\":");
    int status = st ? atoi(st + 9) : 0;
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"status\":%d}}", status);
    respond(out);
    return 0;
  }
  if (is(in, "write")) {
    FILE* f = fopen("/data/out.txt", "w");
    if (f == NULL) {
      respond("{\"result\":false,\"error\":\"open failed\"}");
      return 0;
    }
    fputs("written by " VERSION, f);
    fclose(f);
    respond("{\"result\":true,\"data\":{\"written\":true}}");
    return 0;
  }
  if (is(in, "readlink")) {
    FILE* f = fopen("/data/link/hostname", "r");
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"opened\":%s}}", f ? "true" : "false");
    if (f) fclose(f);
    respond(out);
    return 0;
  }
  if (is(in, "fail")) {
    respond("{\"result\":false,\"error\":\"failed on purpose\"}");
    return 3;
  }
  if (is(in, "cached")) {
    respond("{\"result\":true,\"data\":{\"cached\":1},\"cacheForSeconds\":30}");
    return 0;
  }
  if (is(in, "version")) {
    respond("{\"result\":true,\"data\":{\"version\":\"" VERSION "\"}}");
    return 0;
  }
  if (is(in, "init")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":{\"init\":%s}}", init_data[0] ? init_data : "\"\"");
    respond(out);
    return 0;
  }
  respond("{\"result\":false,\"error\":\"unknown command\"}");
  return 0;
}
