// Reads one streamed answer with a vendor's own npm SDK and prints what it
// saw as one JSON line: text, reasoning, tool calls and usage.
//   node sdk_peer.mjs <openai|anthropic|gemini> <base URL> <model> [count]
// With "count" it prints the number of chunks and the seconds the read took.
import { createRequire } from 'node:module';

const require = createRequire(process.env.NODE_AI_MODULES + '/');
const [dialect, base, model, mode] = process.argv.slice(2);
const out = { text: '', reasoning: '', tool_calls: [], input_tokens: 0, output_tokens: 0 };
const messages = [{ role: 'user', content: 'hi' }];
let chunks = 0;
const started = process.hrtime.bigint();

if (dialect === 'openai') {
  const { default: OpenAI } = require('openai');
  const client = new OpenAI({ apiKey: 'sk-fake-openai', baseURL: base + '/v1', maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model, messages, stream: true, stream_options: { include_usage: true },
  });
  const calls = [];
  for await (const ch of stream) {
    chunks++;
    if (ch.usage) { out.input_tokens = ch.usage.prompt_tokens; out.output_tokens = ch.usage.completion_tokens; }
    const d = ch.choices?.[0]?.delta;
    if (!d) continue;
    if (d.reasoning_content) out.reasoning += d.reasoning_content;
    if (d.content) out.text += d.content;
    for (const tc of d.tool_calls ?? []) {
      calls[tc.index] ??= { id: '', name: '', arguments: '' };
      if (tc.id) calls[tc.index].id = tc.id;
      calls[tc.index].name += tc.function?.name ?? '';
      calls[tc.index].arguments += tc.function?.arguments ?? '';
    }
  }
  out.tool_calls = calls.filter(Boolean);
} else if (dialect === 'anthropic') {
  const { default: Anthropic } = require('@anthropic-ai/sdk');
  const client = new Anthropic({ apiKey: 'sk-ant-fake', baseURL: base, maxRetries: 0 });
  const stream = await client.messages.create({ model, max_tokens: 1024, messages, stream: true });
  const calls = {};
  for await (const ev of stream) {
    chunks++;
    if (ev.type === 'message_start') {
      out.input_tokens = ev.message.usage.input_tokens; out.output_tokens = ev.message.usage.output_tokens;
    } else if (ev.type === 'content_block_start' && ev.content_block.type === 'tool_use') {
      calls[ev.index] = { id: ev.content_block.id, name: ev.content_block.name, arguments: '' };
    } else if (ev.type === 'content_block_delta') {
      if (ev.delta.type === 'text_delta') out.text += ev.delta.text;
      if (ev.delta.type === 'thinking_delta') out.reasoning += ev.delta.thinking;
      if (ev.delta.type === 'input_json_delta') calls[ev.index].arguments += ev.delta.partial_json;
    } else if (ev.type === 'message_delta') {
      out.output_tokens = ev.usage.output_tokens;
    }
  }
  out.tool_calls = Object.keys(calls).sort((a, b) => a - b).map((k) => calls[k]);
} else if (dialect === 'gemini') {
  const { GoogleGenAI } = require('@google/genai');
  const ai = new GoogleGenAI({ apiKey: 'AIza-fake-gemini', httpOptions: { baseUrl: base } });
  const stream = await ai.models.generateContentStream({ model, contents: 'hi' });
  let n = 0;
  for await (const ch of stream) {
    chunks++;
    const u = ch.usageMetadata;
    if (u) { out.input_tokens = u.promptTokenCount ?? 0; out.output_tokens = (u.candidatesTokenCount ?? 0) + (u.thoughtsTokenCount ?? 0); }
    for (const p of ch.candidates?.[0]?.content?.parts ?? []) {
      if (p.functionCall) {
        out.tool_calls.push({ id: p.functionCall.id ?? `call_${++n}`, name: p.functionCall.name, arguments: JSON.stringify(p.functionCall.args ?? {}) });
        continue;
      }
      if (!p.text) continue;
      if (p.thought) out.reasoning += p.text; else out.text += p.text;
    }
  }
} else {
  console.error('unknown dialect ' + dialect);
  process.exit(2);
}
if (mode === 'count') {
  const secs = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(JSON.stringify({ chunks, seconds: secs }));
} else {
  console.log(JSON.stringify(out));
}
