// An import plugin of the taxes app for the import tests: the command
// "import" submits one trade twice (the second is a duplicate), a trade
// without a transaction id and a withdrawal, and answers the host's
// answers joined by "|".
#include <string.h>

#include "taxes_host.h"

#define META "{\"pluginId\":\"taximport\",\"name\":\"Tax Import\",\"appId\":\"brimel_taxes\",\"category\":\"Import\"," \
  "\"version\":\"1.0.0\"}"

static char in[1 << 12];
static char ans[1 << 12];
static char out[1 << 14];

TAXES_STANDARD_EXPORTS(META)

static void add(block_t (*fn)(block_t), const char* request) {
  taxes_call(fn, request, ans, sizeof ans);
  if (out[0]) strcat(out, "|");
  strcat(out, ans);
}

PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  out[0] = 0;
  if (strstr(in, "\"name\":\"import\"") == NULL) {
    plugin_output_str("{\"result\":false,\"error\":\"unknown command\"}");
    return 0;
  }
  const char* trade = "{\"tx_id\":\"k-1\",\"ts\":\"2024-04-01T10:00:00Z\",\"account\":\"Kraken\",\"asset\":\"BTC\","
                      "\"quote\":\"EUR\",\"price\":\"60000\",\"amount\":\"0.1\",\"action\":\"sell\",\"order_type\":\"maker\"}";
  add(taxes_submit_trade, trade);
  add(taxes_submit_trade, trade);
  add(taxes_submit_trade, "{\"tx_id\":\"\",\"ts\":\"2024-04-02T10:00:00Z\",\"asset\":\"ETH\",\"amount\":\"1\"}");
  add(taxes_submit_transfer, "{\"tx_id\":\"w-1\",\"ts\":\"2024-04-03T10:00:00Z\",\"asset\":\"BTC\",\"amount\":\"0.05\","
                             "\"action\":\"Withdrawal\",\"fee\":\"0.0001\"}");
  add(taxes_submit_trade, "{\"tx_id\":\"bad\",\"ts\":\"yesterday\"}");
  plugin_output_str(out);
  return 0;
}
