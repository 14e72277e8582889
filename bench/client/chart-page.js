// A page holding one candle chart as a chart panel draws it: candles read
// from a source's answer, SMA 20, EMA 50 and RSI 14 computed over them,
// and live candles laid over the shown ones, for the chart benchmark.
//   window.bench.load(rawCandles) -> resolves once the chart has painted them
//   window.bench.live(rawCandle)  -> applies one live candle; resolves after the render
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html, render } from '../../frontend/src/ui/html.js';
import { CandleChart } from '../../frontend/src/ui/charts.js';
import { indicatorLabel, INDICATORS, mergeLatest, normalizeCandles, trackIndicator } from '../../frontend/src/apps/charts/client.js';

const INDS = [{ type: 'sma', period: 20 }, { type: 'ema', period: 50 }, { type: 'rsi', period: 14 }];
const COLORS = ['#2962ff', '#ff6d00', '#8e24aa'];
let setShown = null;
window.indicatorMs = [];
let committed = null;

function Page() {
  const [candles, setCandles] = useState([]);
  setShown = setCandles;
  // As a chart panel does: each indicator goes on from its last computation.
  const tracks = useRef([]);
  const lines = useMemo(() => {
    const t0 = performance.now();
    tracks.current = INDS.map((ind, i) => trackIndicator(candles, ind, tracks.current[i]));
    // The indicators' part of an update, apart from the chart's own.
    window.indicatorMs.push(performance.now() - t0);
    return INDS.map((ind, i) => ({ label: indicatorLabel(ind), color: COLORS[i], pane: INDICATORS[ind.type].pane, points: tracks.current[i].points }));
  }, [candles]);
  useLayoutEffect(() => { if (committed) { committed(); committed = null; } });
  return html`<main><h1>Chart</h1>${candles.length ? html`<${CandleChart} candles=${candles} lines=${lines} height=${600} label="Bench chart" />` : null}</main>`;
}

render(html`<${Page} />`, document.getElementById('app'));

const painted = () => new Promise((resolve) => {
  const poll = () => {
    const el = document.querySelector('.chart[role="figure"]');
    if (el && el.getAttribute('aria-busy') === 'false' && el.querySelector('canvas')) resolve(); else requestAnimationFrame(poll);
  };
  poll();
});

window.bench = {
  async load(raw) {
    setShown(normalizeCandles(raw));
    await painted();
  },
  /** The time from the candle's arrival to the end of the render that drew it, in ms. */
  live(raw) {
    const t0 = performance.now();
    return new Promise((resolve) => {
      committed = () => resolve(performance.now() - t0);
      setShown((shown) => {
        const next = mergeLatest(shown, normalizeCandles([raw])).candles;
        if (next === shown) { committed = null; resolve(0); }
        return next;
      });
    });
  },
};
