// The outside anchor of the RSI benchmark: npm technicalindicators' RSI 14
// over 100,000 closes of the same random walk shape (cents moved by up to
// ±10.00 per candle), fed one close at a time as a stream.
//   NODE_PATH=deps/node-ta/node_modules node bench/datapipes/rsi_anchor.js
const { RSI } = require('technicalindicators');

const n = 100000;
let cents = 1000000;
let seed = 7;
const closes = [];
for (let i = 0; i < n; i++) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  cents += (seed % 2001) - 1000;
  closes.push(cents / 100);
}
for (let round = 0; round < 3; round++) {
  const start = process.hrtime.bigint();
  const rsi = new RSI({ period: 14, values: [] });
  let last;
  for (const c of closes) last = rsi.nextValue(c);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(`technicalindicators RSI14 streamed: ${ms.toFixed(1)} ms (${Math.round(n / ms * 1000)}/s), last ${last}`);
}
