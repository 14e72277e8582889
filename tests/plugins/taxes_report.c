// A report plugin of the taxes app for the report tests. generate_report
// reads the user's records through get_records, keeps a FIFO book per
// asset (buys add lots, sells dispose of them), writes one entry per sale
// with the first match's cost and the disposal's answer as details, logs two warnings, sends its own progress, a
// summary and monthly summaries, puts two documents, saves its books and
// calls every other host function once. Built in variants (MODE): 0 the
// plain report, 1 exits with code 1 and a message, 2 loops until its
// deadline ends it; 3, 4 and 5 report as 0 and also export
// export_entries_excel: 3 answers its own workbook ("OWN-WORKBOOK:" and the
// input it got), 4 exits with code 1, 5 loops until its deadline; 6 is a
// whole FIFO report: every trade up to the end of the tax year goes
// through the books, and each sale of that year becomes an entry with its
// matched amount, its total cost (the sum of the matched parts' costs),
// its proceeds (amount times the converted price), its fee
// and its gain (proceeds less cost and fee), all in exact decimals; the
// year's total also goes into one HTML document of the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "taxes_host.h"

#ifndef MODE
#define MODE 0
#endif

#ifndef PLUGIN_ID
#define PLUGIN_ID "taxreport"
#endif
#define META "{\"pluginId\":\"" PLUGIN_ID "\",\"name\":\"Tax Report\",\"appId\":\"brimel_taxes\",\"category\":\"Report\"," \
  "\"version\":\"1.0.0\"}"

static char in[1 << 12];
static char ans[1 << 16];
static char req[1 << 13];

TAXES_STANDARD_EXPORTS(META)
PLUGIN_EXPORT("handle_command") int32_t handle_command(void) {
  plugin_output_str("{\"result\":false,\"error\":\"no commands\"}");
  return 0;
}
PLUGIN_EXPORT("get_report_metadata") int32_t get_report_metadata(void) {
  plugin_output_str("{\"name\":\"Tax Report\",\"countries\":[\"DE\"]}");
  return 0;
}

#if MODE >= 3 && MODE <= 5
static char workbook[1 << 16];
PLUGIN_EXPORT("export_entries_excel") int32_t export_entries_excel(void) {
  static const char prefix[] = "OWN-WORKBOOK:";
  memcpy(workbook, prefix, sizeof prefix - 1);
  uint64_t n = plugin_input(workbook + sizeof prefix - 1, sizeof workbook - sizeof prefix);
  if (MODE == 4) {
    plugin_output_str("no workbook today");
    return 1;
  }
  if (MODE == 5) {
    for (volatile int spin = 1; spin;) {
    }
  }
  workbook[sizeof prefix - 1 + n] = 0;
  plugin_output_str(workbook);
  return 0;
}
#endif

// The text of "key":"..." at or after p, copied into out; the position after it.
static const char* field(const char* p, const char* key, char* out, size_t cap) {
  char k[64];
  snprintf(k, sizeof k, "\"%s\":\"", key);
  const char* s = strstr(p, k);
  out[0] = 0;
  if (s == NULL) return NULL;
  s += strlen(k);
  size_t i = 0;
  while (s[i] && s[i] != '"' && i + 1 < cap) {
    out[i] = s[i];
    i++;
  }
  out[i] = 0;
  return s + i;
}

static int action_of(const char* p) {
  const char* a = strstr(p, "\"action\":");
  return a ? a[9] - '0' : 0;
}

#if MODE == 6
// Decimals as 128-bit integers of kScale fractional digits; more digits
// than that are cut off (the tests' figures have at most eight).
#define kScale 10
typedef __int128 dec_t;

static dec_t pow10i(int n) {
  dec_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

static dec_t dec_parse(const char* s) {
  int neg = 0, frac = -1;
  dec_t v = 0;
  if (*s == '-') neg = 1, s++;
  for (; *s; s++) {
    if (*s == '.') { frac = 0; continue; }
    if (*s < '0' || *s > '9') break;
    if (frac >= kScale) continue;
    v = v * 10 + (*s - '0');
    if (frac >= 0) frac++;
  }
  v *= pow10i(kScale - (frac < 0 ? 0 : frac));
  return neg ? -v : v;
}

static dec_t dec_mul(dec_t a, dec_t b) { return a * b / pow10i(kScale); }

// The decimal's shortest text ("12.5", "-3", "0").
static void dec_text(dec_t v, char* out) {
  char digits[64];
  int n = 0, neg = v < 0;
  if (neg) v = -v;
  do { digits[n++] = (char)('0' + (int)(v % 10)); v /= 10; } while (v > 0 || n <= kScale);
  int i = 0;
  if (neg) out[i++] = '-';
  for (int k = n - 1; k >= kScale; k--) out[i++] = digits[k];
  int last = 0;
  while (last < kScale && digits[last] == '0') last++;
  if (last < kScale) {
    out[i++] = '.';
    for (int k = kScale - 1; k >= last; k--) out[i++] = digits[k];
  }
  out[i] = 0;
  if (strcmp(out, "-0") == 0) strcpy(out, "0");
}

static void base64(const char* in, char* out) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t n = strlen(in), o = 0;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < n) v |= (unsigned char)in[i + 1] << 8;
    if (i + 2 < n) v |= (unsigned char)in[i + 2];
    out[o++] = abc[(v >> 18) & 63];
    out[o++] = abc[(v >> 12) & 63];
    out[o++] = i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? abc[v & 63] : '=';
  }
  out[o] = 0;
}

static int year_of(const char* ts) { return (ts[0] - '0') * 1000 + (ts[1] - '0') * 100 + (ts[2] - '0') * 10 + (ts[3] - '0'); }

PLUGIN_EXPORT("generate_report") int32_t generate_report(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  int year = 2024;
  const char* y = strstr(in, "\"taxYear\":");
  if (y) year = year_of(y + 10);
  taxes_call(taxes_fifo_reset, "{}", ans, sizeof ans);
  snprintf(req, sizeof req, "{\"to\":\"%d-12-31T23:59:59Z\",\"page\":1,\"page_size\":1000}", year);
  static char records[1 << 17];
  taxes_call(taxes_get_records, req, records, sizeof records);
  const char* p = records;
  int entries = 0;
  dec_t total_gain = 0;
  while ((p = strstr(p, "{\"id\":")) != NULL) {
    char tx[64], ts[40], asset[32], amount[64], price[64], fee[64], kind[16], account[64];
    field(p, "tx_id", tx, sizeof tx);
    field(p, "ts", ts, sizeof ts);
    field(p, "account", account, sizeof account);
    field(p, "record_type", kind, sizeof kind);
    field(p, "asset", asset, sizeof asset);
    field(p, "amount", amount, sizeof amount);
    field(p, "price_c", price, sizeof price);
    field(p, "fee_c", fee, sizeof fee);
    p++;
    if (strcmp(kind, "trade") != 0) continue;
    if (!action_of(p)) {
      snprintf(req, sizeof req,
               "{\"account\":\"all\",\"asset\":\"%s\",\"id\":\"%s\",\"ts\":\"%s\",\"amount\":\"%s\",\"cost_basis\":\"%s\"}",
               asset, tx, ts, amount, price);
      taxes_call(taxes_fifo_add_lot, req, ans, sizeof ans);
      continue;
    }
    snprintf(req, sizeof req, "{\"account\":\"all\",\"asset\":\"%s\",\"ts\":\"%s\",\"amount\":\"%s\"}", asset, ts, amount);
    taxes_call(taxes_fifo_dispose, req, ans, sizeof ans);
    if (year_of(ts) != year) continue;
    dec_t cost = 0;
    long days = 0;
    // Each match's cost basis is that of the part it took, not per unit.
    for (const char* m = strstr(ans, "\"lot_id\":"); m != NULL; m = strstr(m + 1, "\"lot_id\":")) {
      char part_cost[64];
      field(m, "cost_basis", part_cost, sizeof part_cost);
      cost += dec_parse(part_cost);
      const char* d = strstr(m, "\"holding_days\":");
      if (d && days == 0) days = strtol(d + 15, NULL, 10);
    }
    char matched[64];
    field(ans, "matched_amount", matched, sizeof matched);
    const dec_t proceeds = dec_mul(dec_parse(matched), dec_parse(price));
    const dec_t fees = dec_parse(fee);
    const dec_t gain = proceeds - cost - fees;
    total_gain += gain;
    char cost_t[64], proceeds_t[64], fee_t[64], gain_t[64];
    dec_text(cost, cost_t);
    dec_text(proceeds, proceeds_t);
    dec_text(fees, fee_t);
    dec_text(gain, gain_t);
    snprintf(req, sizeof req,
             "{\"tx_id\":\"%s\",\"record_type\":\"sale\",\"ts\":\"%s\",\"asset\":\"%s\",\"amount\":\"%s\","
             "\"cost_basis\":\"%s\",\"proceeds\":\"%s\",\"fees\":\"%s\",\"pnl\":\"%s\",\"taxable_amount\":\"%s\","
             "\"holding_period\":%ld,\"tax_category\":\"private\",\"details\":\"\"}",
             tx, ts, asset, matched, cost_t, proceeds_t, fee_t, gain_t, gain_t, days);
    taxes_call(taxes_submit_report_entry, req, ans, sizeof ans);
    entries++;
  }
  char total_t[64];
  dec_text(total_gain, total_t);
  snprintf(req, sizeof req,
           "{\"rows\":[{\"label\":\"Sales\",\"value\":\"%d\",\"order\":1},{\"label\":\"Total gain\",\"value\":\"%s\",\"order\":2}]}",
           entries, total_t);
  taxes_call(taxes_submit_report_summary, req, ans, sizeof ans);
  // One document with the year's total, and the index that names it.
  const char* r = strstr(in, "\"run_id\":");
  const long run = r ? strtol(r + 9, NULL, 10) : 0;
  static char doc[512], doc64[1024];
  snprintf(doc, sizeof doc, "<h1>Gains %d</h1><p>Sales: %d</p><p>Total gain: %s EUR</p>", year, entries, total_t);
  base64(doc, doc64);
  snprintf(req, sizeof req, "{\"namespace\":\"report_documents\",\"key\":\"gains\",\"value\":\"%s\"}", doc64);
  taxes_call(taxes_kv_put, req, ans, sizeof ans);
  snprintf(doc, sizeof doc, "[{\"key\":\"gains\",\"title\":\"Gains %d\"}]", year);
  base64(doc, doc64);
  snprintf(req, sizeof req, "{\"namespace\":\"report_documents\",\"key\":\"%ld_index\",\"value\":\"%s\"}", run, doc64);
  taxes_call(taxes_kv_put, req, ans, sizeof ans);
  taxes_call(taxes_report_progress, "{\"processed\":1,\"total\":1,\"phase\":\"writing\",\"message\":\"Entries written\"}",
             ans, sizeof ans);
  plugin_output_str("{}");
  return 0;
}
#else
PLUGIN_EXPORT("generate_report") int32_t generate_report(void) {
  uint64_t n = plugin_input(in, sizeof in - 1);
  in[n] = 0;
  if (MODE == 1) {
    plugin_output_str("no rules for this country");
    return 1;
  }
  if (MODE == 2) {
    for (volatile int spin = 1; spin;) {
    }
  }
  taxes_call(taxes_report_progress, "{\"processed\":0,\"total\":2,\"phase\":\"reading\",\"message\":\"Reading records\"}",
             ans, sizeof ans);
  taxes_call(taxes_get_settings, "{}", ans, sizeof ans);
  taxes_call(taxes_fifo_reset, "{}", ans, sizeof ans);
  taxes_call(taxes_get_records, "{\"from\":\"2024-01-01T00:00:00Z\",\"to\":\"2024-12-31T23:59:59Z\",\"page\":1,\"page_size\":100}",
             ans, sizeof ans);
  // Records in time order: each one between "{\"id\":" and the next.
  static char records[1 << 16];
  memcpy(records, ans, sizeof records);
  const char* p = records;
  int entries = 0;
  while ((p = strstr(p, "{\"id\":")) != NULL) {
    char tx[64], ts[40], asset[32], amount[64], price[64];
    field(p, "tx_id", tx, sizeof tx);
    field(p, "ts", ts, sizeof ts);
    field(p, "asset", asset, sizeof asset);
    field(p, "amount", amount, sizeof amount);
    field(p, "price_c", price, sizeof price);
    int sell = action_of(p);
    if (!sell) {
      snprintf(req, sizeof req,
               "{\"account\":\"main\",\"asset\":\"%s\",\"id\":\"%s\",\"ts\":\"%s\",\"amount\":\"%s\",\"cost_basis\":\"%s\"}",
               asset, tx, ts, amount, price);
      taxes_call(taxes_fifo_add_lot, req, ans, sizeof ans);
    } else {
      snprintf(req, sizeof req, "{\"account\":\"main\",\"asset\":\"%s\",\"ts\":\"%s\",\"amount\":\"%s\"}", asset, ts,
               amount);
      taxes_call(taxes_fifo_dispose, req, ans, sizeof ans);
      // The entry keeps the first match's cost and the whole answer as its
      // details (quotes escaped).
      char cost[64], matched[64];
      static char details[1 << 12];
      field(ans, "cost_basis", cost, sizeof cost);
      field(ans, "matched_amount", matched, sizeof matched);
      size_t d = 0;
      for (const char* c = ans; *c && d + 2 < sizeof details; c++) {
        if (*c == '"') details[d++] = '\\';
        details[d++] = *c;
      }
      details[d] = 0;
      snprintf(req, sizeof req,
               "{\"tx_id\":\"%s\",\"record_type\":\"sale\",\"ts\":\"%s\",\"asset\":\"%s\",\"amount\":\"%s\","
               "\"cost_basis\":\"%s\",\"tax_category\":\"private\",\"details\":\"%s\"}",
               tx, ts, asset, matched, cost, details);
      taxes_call(taxes_submit_report_entry, req, ans, sizeof ans);
      entries++;
    }
    p++;
  }
  taxes_call(taxes_fifo_move_lots, "{\"from_account\":\"main\",\"to_account\":\"cold\",\"asset\":\"BTC\",\"amount\":\"0\"}",
             ans, sizeof ans);
  taxes_call(taxes_fifo_get_balance, "{\"account\":\"main\",\"asset\":\"BTC\"}", ans, sizeof ans);
  taxes_call(taxes_fifo_save_state, "{\"key\":\"books\"}", ans, sizeof ans);
  taxes_call(taxes_fifo_restore_state, "{\"key\":\"books\"}", ans, sizeof ans);
  taxes_call(taxes_kv_put, "{\"namespace\":\"report_documents\",\"key\":\"a/b:c\",\"value\":\"PGgxPkdhaW5zPC9oMT4=\"}", ans,
             sizeof ans);
  taxes_call(taxes_kv_get, "{\"namespace\":\"report_documents\",\"key\":\"a/b:c\"}", ans, sizeof ans);
  taxes_call(taxes_kv_list, "{\"namespace\":\"report_documents\"}", ans, sizeof ans);
  taxes_call(taxes_kv_put, "{\"namespace\":\"scratch\",\"key\":\"tmp\",\"value\":\"eA==\"}", ans, sizeof ans);
  taxes_call(taxes_kv_delete, "{\"namespace\":\"scratch\",\"key\":\"tmp\"}", ans, sizeof ans);
  taxes_log_record(plugin_store("{\"eventType\":\"warn\",\"message\":\"no price for XYZ\",\"data\":{\"asset\":\"XYZ\"}}",
                                strlen("{\"eventType\":\"warn\",\"message\":\"no price for XYZ\",\"data\":{\"asset\":\"XYZ\"}}")));
  taxes_log_record(plugin_store("{\"eventType\":\"warn\",\"message\":\"fee unknown\"}",
                                strlen("{\"eventType\":\"warn\",\"message\":\"fee unknown\"}")));
  taxes_call(taxes_time_now, "", ans, sizeof ans);
  snprintf(req, sizeof req, "{\"rows\":[{\"label\":\"Sales\",\"value\":\"%d\",\"order\":1}]}", entries);
  taxes_call(taxes_submit_report_summary, req, ans, sizeof ans);
  taxes_call(taxes_submit_report_monthly_summaries,
             "{\"summaries\":[{\"month\":\"2024-03\",\"title\":\"March\",\"rows\":[]}]}", ans, sizeof ans);
  taxes_call(taxes_report_progress, "{\"processed\":2,\"total\":2,\"phase\":\"writing\",\"message\":\"Entries written\"}",
             ans, sizeof ans);
  // The rest once, with requests they refuse: no request leaves the host
  // and no job card is made.
  taxes_sleep_ms(0);
  taxes_call(taxes_http_request, "{}", ans, sizeof ans);
  taxes_call(taxes_bgjob_create, "{}", ans, sizeof ans);
  taxes_call(taxes_bgjob_update, "{}", ans, sizeof ans);
  taxes_call(taxes_bgjob_complete, "{}", ans, sizeof ans);
  taxes_call(taxes_bgjob_fail, "{}", ans, sizeof ans);
  plugin_output_str("{}");
  return 0;
}
#endif
