// An import plugin of the taxes app that declares configuration fields:
// "apiKey" (encrypt and mask), "token" (encrypt only) and "region" (plain).
// Its init keeps the configuration it is given; "startImport" submits one
// trade whose comment is the apiKey init saw, and answers a failure when
// the configuration's region is "fail".
#include <string.h>

#include "taxes_host.h"

static char in[1 << 12];
static char init_data[1 << 12];
static char ans[1 << 12];
static char req[1 << 13];

PLUGIN_EXPORT("meta") int32_t meta(void) {
  plugin_output_str("{\"pluginId\":\"taxcfgimport\",\"name\":\"Keyed Import\",\"appId\":\"brimel_taxes\","
                    "\"category\":\"Import\",\"version\":\"1.0.0\"}");
  return 0;
}

PLUGIN_EXPORT("get_configuration_fields") int32_t get_configuration_fields(void) {
  plugin_output_str("[{\"name\":\"apiKey\",\"label\":\"API key\",\"type\":\"password\",\"required\":true,"
                    "\"encrypt\":true,\"mask\":true},"
                    "{\"name\":\"token\",\"label\":\"Token\",\"type\":\"text\",\"encrypt\":true},"
                    "{\"name\":\"region\",\"label\":\"Region\",\"type\":\"text\"}]");
  return 0;
}

PLUGIN_EXPORT("init") int32_t init(void) {
  uint64_t n = plugin_input(init_data, sizeof init_data - 1);
  init_data[n] = 0;
  return 0;
}

PLUGIN_EXPORT("shutdown") int32_t shutdown(void) { return 0; }

// The text value of "key" in the init data (no escapes), or "".
static void init_value(const char* key, char* out, uint64_t cap) {
  char pattern[64];
  strcpy(pattern, "\"");
  strcat(pattern, key);
  strcat(pattern, "\":\"");
  out[0] = 0;
  const char* at = strstr(init_data, pattern);
  if (at == NULL) return;
  at += strlen(pattern);
  uint64_t i = 0;
  while (at[i] && at[i] != '"' && i + 1 < cap) {
    out[i] = at[i];
    ++i;
  }
  out[i] = 0;
}

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  if (strstr(in, "\"name\":\"startImport\"") == NULL) {
    plugin_output_str("{\"result\":false,\"error\":\"unknown command\"}");
    return 0;
  }
  char region[64], key[256];
  init_value("region", region, sizeof region);
  if (strcmp(region, "fail") == 0) {
    plugin_output_str("{\"result\":false,\"error\":\"venue refused the key\"}");
    return 0;
  }
  init_value("apiKey", key, sizeof key);
  strcpy(req, "{\"tx_id\":\"cfg-1\",\"ts\":\"2024-05-01T10:00:00Z\",\"asset\":\"BTC\",\"quote\":\"EUR\","
              "\"amount\":\"1\",\"comment\":\"");
  strcat(req, key);
  strcat(req, "\"}");
  taxes_call(taxes_submit_trade, req, ans, sizeof ans);
  plugin_output_str("{\"result\":true,\"data\":null}");
  return 0;
}
