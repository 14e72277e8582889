// Rendering one large agent message, next to the reference: cmark-gfm's own
// HTML render of the same text with no extensions, no highlighting and no
// sanitising.
#include <benchmark/benchmark.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <string>

#include "agentcore/mdrender/internal/highlight.hpp"
#include "agentcore/mdrender/internal/sanitize.hpp"
#include "agentcore/mdrender/mdrender.hpp"
#include "agentcore/mdrender/tree_sanitize.hpp"

namespace {

const char* const kCode[4][2] = {
    {"go",
     "func Sum(orders []Order) (total float64) {\n"
     "\tfor i, o := range orders {\n"
     "\t\tif o.Qty == 0 { continue } // skip empty\n"
     "\t\ttotal += o.Price * float64(o.Qty) + 0.5\n"
     "\t\t_ = fmt.Sprintf(\"%d: %v\", i, o)\n"
     "\t}\n"
     "\treturn total\n"
     "}\n"},
    {"python",
     "def size(equity, stop, risk=0.01):\n"
     "    \"\"\"Position size for a stop distance.\"\"\"\n"
     "    if stop <= 0:\n"
     "        raise ValueError('stop must be positive')  # guard\n"
     "    return min(int(equity * risk / stop), 1_000)\n"},
    {"typescript",
     "export async function load(url: string): Promise<Quote[]> {\n"
     "  const res = await fetch(url, { method: \"GET\" });\n"
     "  if (!res.ok) throw new Error(`status ${res.status}`);\n"
     "  /* quotes arrive newest first */\n"
     "  return (await res.json()).reverse();\n"
     "}\n"},
    {"sql",
     "SELECT symbol, COUNT(*) AS n, SUM(qty) AS volume\n"
     "FROM trades WHERE qty > 100 AND note <> 'void' -- filled only\n"
     "GROUP BY symbol ORDER BY volume DESC LIMIT 10;\n"},
};

// About 64 KiB: prose paragraphs with inline markup and links, one table of
// 60 rows, and eight fenced blocks (two per language) of about 2 KiB each,
// spread through the text.
std::string Message() {
  std::string md = "# Review of the order flow\n\n";
  std::string blocks[8];
  for (int b = 0; b < 8; ++b) {
    const auto& c = kCode[b % 4];
    std::string body;
    while (body.size() < 2048) body += c[1];
    blocks[b] = std::string("```") + c[0] + "\n" + body + "```\n\n";
  }
  std::string table = "| Symbol | Bid | Ask | Volume | Note |\n|:---|---:|---:|---:|:---|\n";
  for (int r = 0; r < 60; ++r) {
    table += "| BTC-" + std::to_string(r) + " | 43,1" + std::to_string(r % 10) + "0.5 | 43,12" +
             std::to_string(r % 10) + ".0 | " + std::to_string(1000 + r * 7) + " | *ok* `x` |\n";
  }
  table += "\n";
  const std::string para =
      "The **order book** on `BTC-USDT` was *thin* during the Asian session, so the agent split the order "
      "into three clips and checked the spread before each one; see [the runbook](https://example.com/runbook) "
      "and ~~the old notes~~ the new notes at https://example.com/notes for why.\n"
      "A second line keeps the same paragraph and becomes a line break.\n\n";
  std::size_t next_block = 0;
  bool table_done = false;
  const std::size_t target = 64 * 1024 - 1024;
  const std::size_t code_bytes = 8 * blocks[0].size();
  while (md.size() + 200 < target) {
    md += para;
    const std::size_t prose_so_far = md.size();
    if (!table_done && prose_so_far > target / 3) {
      md += table;
      table_done = true;
    }
    if (next_block < 8 && md.size() > (next_block + 1) * (target - code_bytes) / 9) md += blocks[next_block++];
  }
  while (next_block < 8) md += blocks[next_block++];
  return md;
}

const std::string& Text() {
  static const std::string text = Message();
  return text;
}

void BM_CmarkBare(benchmark::State& state) {
  const std::string& md = Text();
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  state.counters["input_bytes"] = static_cast<double>(md.size());
}
BENCHMARK(BM_CmarkBare)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
  const std::string& md = Text();
  mdrender::Warm();
  mdrender::WarmHighlighter();
  std::size_t out = 0;
  for (auto _ : state) {
    auto html = mdrender::Render(md);
    if (!html.ok()) {
      state.SkipWithError(html.error().Text().c_str());
      return;
    }
    out = html->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  state.counters["input_bytes"] = static_cast<double>(md.size());
  state.counters["output_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond);

// Where Render's time goes: the converter as Render runs it (its options
// and the four GitHub extensions, no highlighting or sanitising), the
// sanitising pass over Render's own output, and the highlighting of the
// eight blocks.
void BM_CmarkWithExtensions(benchmark::State& state) {
  const std::string& md = Text();
  cmark_gfm_core_extensions_ensure_registered();
  const int options = CMARK_OPT_HARDBREAKS | CMARK_OPT_VALIDATE_UTF8;
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(options);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, md.data(), md.size());
    cmark_node* root = cmark_parser_finish(parser);
    char* html = cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_CmarkWithExtensions)->Unit(benchmark::kMicrosecond);

void BM_SanitizeOutput(benchmark::State& state) {
  const std::string html = *mdrender::Render(Text());
  for (auto _ : state) benchmark::DoNotOptimize(mdrender::internal::Sanitize(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_SanitizeOutput)->Unit(benchmark::kMicrosecond);

// The same output through the pass the tokenizer replaced (a gumbo tree of
// the whole fragment, then the allow list over it), for scale.
void BM_TreeSanitizeOutput(benchmark::State& state) {
  const std::string html = *mdrender::Render(Text());
  for (auto _ : state) benchmark::DoNotOptimize(mdrendertest::TreeSanitize(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_TreeSanitizeOutput)->Unit(benchmark::kMicrosecond);

void BM_HighlightBlocks(benchmark::State& state) {
  const auto& h = mdrender::internal::Highlighter::Default();
  std::string bodies[4];
  for (int b = 0; b < 4; ++b) {
    while (bodies[b].size() < 2048) bodies[b] += kCode[b][1];
  }
  for (auto _ : state) {
    for (int b = 0; b < 8; ++b) benchmark::DoNotOptimize(h.Highlight(bodies[b % 4], kCode[b % 4][0]));
  }
}
BENCHMARK(BM_HighlightBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
