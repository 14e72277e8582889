// A WASI reactor plugin for the stream bridge's tests and benchmark.
//
// Command "stream" answers with a stream marker: the command's "params"
// object as it came. Command "events" answers with the connection events it
// heard, as a list of their inputs; "calls" with how many frames it was
// handed.
//
// Each frame (handle_stream_message) yields the whole input as the item,
// unless the stream context says otherwise: "mode":"send" answers upstream
// with "reply", "mode":"null" yields a null item, "mode":"fast" yields the
// number 1 (for the benchmark). A connection event for a stream whose ID
// holds "closeme" is answered with "close" when it is "connecting".
//
// The manifest admits the single network target given in the configuration
// value "ws_target". Built with -DNO_STREAM_EXPORT it lacks
// handle_stream_message.
#include <stdio.h>
#include <string.h>

#include "plugin.h"

static char in[1 << 17];
static char out[1 << 17];
static char events[1 << 15];
static unsigned events_len;
static unsigned frames;

static uint64_t read_input(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  return n;
}

// The end of the JSON value that starts at s (an object, array, string or
// scalar), strings and nesting respected.
static const char* value_end(const char* s) {
  int depth = 0, str = 0;
  for (; *s; s++) {
    char c = *s;
    if (str) {
      if (c == '\\' && s[1]) {
        s++;
      } else if (c == '"') {
        str = 0;
        if (depth == 0) return s + 1;
      }
      continue;
    }
    if (c == '"') {
      str = 1;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      depth--;
      if (depth == 0) return s + 1;
      if (depth < 0) return s;
    } else if (depth == 0 && (c == ',')) {
      return s;
    }
  }
  return s;
}

PLUGIN_EXPORT("meta") int32_t meta(void) {
  char target[512] = "";
  block_t v = host_config_get(plugin_store("ws_target", 9));
  if (v != 0) target[plugin_load(v, target, sizeof target - 1)] = 0;
  snprintf(out, sizeof out,
           "{\"pluginId\":\"streamer\",\"name\":\"Streamer\",\"appId\":\"datasrc\",\"category\":\"exchange\","
           "\"version\":\"1.0.0\",\"resources\":{\"allowedNetworkTargets\":[{\"pattern\":\"%s\"}]}}",
           target);
  plugin_output_str(out);
  return 0;
}

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  read_input();
  if (strstr(in, "\"name\":\"events\"")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":[%.*s]}", (int)events_len, events);
  } else if (strstr(in, "\"name\":\"calls\"")) {
    snprintf(out, sizeof out, "{\"result\":true,\"data\":%u}", frames);
  } else {
    const char* p = strstr(in, "\"params\":");
    if (!p) {
      plugin_output_str("{\"result\":false,\"error\":\"no params\"}");
      return 0;
    }
    p += 9;
    const char* e = value_end(p);
    snprintf(out, sizeof out, "{\"result\":true,\"responseType\":\"StreamMarker\",\"data\":%.*s}", (int)(e - p), p);
  }
  plugin_output_str(out);
  return 0;
}

#ifndef NO_STREAM_EXPORT
PLUGIN_EXPORT("handle_stream_message") int32_t handle_stream_message(void) {
  uint64_t n = read_input();
  frames++;
  if (strstr(in, "\"mode\":\"fast\"")) {
    plugin_output_str("{\"success\":true,\"action\":\"data\",\"data\":1}");
  } else if (strstr(in, "\"mode\":\"send\"")) {
    plugin_output_str("{\"success\":true,\"action\":\"send\",\"sendMessage\":\"reply\"}");
  } else if (strstr(in, "\"mode\":\"null\"")) {
    plugin_output_str("{\"success\":true,\"action\":\"data\",\"data\":null}");
  } else {
    int len = snprintf(out, sizeof out, "{\"success\":true,\"action\":\"data\",\"data\":%.*s}", (int)n, in);
    plugin_output(out, (uint64_t)len);
  }
  return 0;
}
#endif

PLUGIN_EXPORT("handle_connection_event") int32_t handle_connection_event(void) {
  uint64_t n = read_input();
  if (events_len + n + 2 < sizeof events) {
    if (events_len) events[events_len++] = ',';
    memcpy(events + events_len, in, n);
    events_len += (unsigned)n;
  }
  if (strstr(in, "closeme") && strstr(in, "\"eventType\":\"connecting\"")) {
    plugin_output_str("{\"action\":\"close\"}");
  } else {
    plugin_output_str("{\"action\":\"\"}");
  }
  return 0;
}
