// Chart wrappers. The libraries load with the first chart on a page, as a
// chunk of their own, so neither the shell nor a page without charts pays
// for them.
//   <${CandleChart} candles=${[{ time, open, high, low, close, volume, color? }]} markers=${[...]} />
//     lightweight-charts: candles (a `color` highlights one), volume, indicator lines, trade markers;
//     prices come as the server's decimal strings and are drawn (only drawn)
//     as numbers. A line with `pane: 1` is drawn in a pane below the
//     candles; `onNearStart(firstTime)` is called when the user scrolls
//     close to the first candle shown (to read older ones).
//   <${SeriesChart} data=${[[times...], [values...], ...]} series=${[{ label }]} />
//     uPlot: plain time series (equity, P&L, statistics, usage).
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { html } from './html.js';

// uPlot's own style sheet, copied beside the bundles by the build.
function keepUPlotStyle() {
  if (document.querySelector('link[data-uplot]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/assets/vendor/uPlot.min.css';
  link.dataset.uplot = '';
  document.head.append(link);
}

const num = (v) => (typeof v === 'number' ? v : Number.parseFloat(String(v)));

const NONE = [];
// The most candles a live update may add at once and still be drawn as updates.
const LIVE_MAX_NEW = 5;
const lineKeys = (lines) => lines.map((l) => `${l.label}|${l.color}|${l.pane || 0}`).join(';');

export function CandleChart({ candles = NONE, lines = NONE, markers = NONE, height = 360, label = 'Price chart', onNearStart }) {
  const el = useRef(null);
  const chart = useRef(null);
  const nearStart = useRef(onNearStart);
  nearStart.current = onNearStart;
  useEffect(() => {
    let gone = false;
    import('lightweight-charts').then((lw) => {
      if (gone || !el.current) return;
      // Axis labels in the page's text colour, so they read on either theme.
      const textColor = getComputedStyle(el.current).color || undefined;
      const c = lw.createChart(el.current, { height, autoSize: true, layout: { background: { color: 'transparent' }, textColor } });
      const candle = c.addSeries(lw.CandlestickSeries);
      const volume = c.addSeries(lw.HistogramSeries, { priceScaleId: 'volume', priceFormat: { type: 'volume' } });
      c.priceScale('volume').applyOptions({ scaleMargins: { top: 0.8, bottom: 0 } });
      chart.current = { c, lw, candle, volume, lines: [], lineKeys: '', shown: NONE };
      c.timeScale().subscribeVisibleLogicalRangeChange((range) => {
        const ch = chart.current;
        if (range && range.from < 20 && ch && ch.shown.length && nearStart.current) nearStart.current(ch.shown[0].time);
      });
      // The inputs of the latest render: candles that came while the
      // library loaded are drawn now, not those of the first render.
      latestDraw.current();
    });
    return () => { gone = true; if (chart.current) chart.current.c.remove(); chart.current = null; };
  }, []);
  const draw = () => {
    const ch = chart.current;
    if (!ch) return;
    if (drawLive(ch)) { ch.shown = candles; ch.lineKeys = lineKeys(lines); doneDrawing(); return; }
    // Older candles put in front keep the view where the user left it.
    const before = ch.shown;
    const range = ch.c.timeScale().getVisibleLogicalRange();
    const grown = before.length && candles.length > before.length && candles[candles.length - 1].time === before[before.length - 1].time
      ? candles.length - before.length : 0;
    ch.shown = candles;
    // A candle may carry its own `color` (a highlighted bar: body, border and wick).
    ch.candle.setData(candles.map((k) => ({
      time: k.time, open: num(k.open), high: num(k.high), low: num(k.low), close: num(k.close),
      ...(k.color ? { color: k.color, borderColor: k.color, wickColor: k.color } : {}),
    })));
    ch.volume.setData(candles.filter((k) => k.volume !== undefined).map((k) => ({ time: k.time, value: num(k.volume) })));
    ch.lines.forEach((s) => ch.c.removeSeries(s));
    ch.lines = lines.map((l) => {
      const s = ch.c.addSeries(ch.lw.LineSeries, { color: l.color, lineWidth: 1, title: l.label, priceLineVisible: false }, l.pane || 0);
      s.setData(l.points.map((p) => ({ time: p.time, value: num(p.value) })));
      return s;
    });
    // One marker layer per chart, given the new list on each draw.
    if (ch.markers) ch.markers.setMarkers(markers);
    else if (ch.lw.createSeriesMarkers) ch.markers = ch.lw.createSeriesMarkers(ch.candle, markers);
    if (grown && range) ch.c.timeScale().setVisibleLogicalRange({ from: range.from + grown, to: range.to + grown });
    ch.lineKeys = lineKeys(lines);
    doneDrawing();
  };
  // Busy until the chart has painted what it was given (it paints on the next frame).
  const doneDrawing = () => {
    const box = el.current;
    if (box) requestAnimationFrame(() => requestAnimationFrame(() => box.setAttribute('aria-busy', 'false')));
  };
  // A live update (the same candles but for the last one, which moved, and
  // maybe new ones after it; the same lines) goes to the series as updates
  // of their last points: setting all the data again would take longer
  // than a frame on a long chart. Whether it could be drawn so.
  const drawLive = (ch) => {
    const before = ch.shown;
    const n = before.length;
    if (n < 2 || candles.length < n || candles.length > n + LIVE_MAX_NEW || candles[0] !== before[0]) return false;
    if (candles[n - 2] !== before[n - 2] || lineKeys(lines) !== ch.lineKeys || (!ch.markers && markers.length)) return false;
    const from = candles[n - 1].time;
    if (from !== before[n - 1].time) return false;
    for (let i = n - 1; i < candles.length; i += 1) {
      const k = candles[i];
      ch.candle.update({ time: k.time, open: num(k.open), high: num(k.high), low: num(k.low), close: num(k.close) });
      if (k.volume !== undefined) ch.volume.update({ time: k.time, value: num(k.volume) });
    }
    lines.forEach((l, j) => {
      const pts = l.points;
      let i = pts.length;
      while (i > 0 && pts[i - 1].time >= from) i -= 1;
      for (; i < pts.length; i += 1) ch.lines[j].update({ time: pts[i].time, value: num(pts[i].value) });
    });
    if (ch.markers) ch.markers.setMarkers(markers);
    return true;
  };
  const latestDraw = useRef(draw);
  latestDraw.current = draw;
  // In the commit itself, so that nothing sees the new inputs with the old "drawn" state.
  useLayoutEffect(() => { if (el.current && chart.current) el.current.setAttribute('aria-busy', 'true'); draw(); }, [candles, lines, markers]);
  return html`<div class="chart" role="figure" aria-label=${label} aria-busy="true" ref=${el} style=${`height:${height}px`}></div>`;
}

export function SeriesChart({ data, series = [], height = 240, label = 'Chart' }) {
  const el = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    let gone = false;
    keepUPlotStyle();
    import('uplot').then((m) => {
      if (gone || !el.current) return;
      const UPlot = m.default;
      plot.current = new UPlot({
        width: el.current.clientWidth || 600, height,
        series: [{}, ...series.map((s) => ({ label: s.label, stroke: s.color || 'currentColor' }))],
      }, data, el.current);
    });
    // uPlot draws at a fixed width: follow the box when the window (a phone
    // turned, a panel opened) changes it.
    const watch = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
      const width = el.current ? el.current.clientWidth : 0;
      if (plot.current && width && width !== plot.current.width) plot.current.setSize({ width, height });
    }) : null;
    if (watch && el.current) watch.observe(el.current);
    return () => { gone = true; if (watch) watch.disconnect(); if (plot.current) plot.current.destroy(); plot.current = null; };
  }, []);
  useEffect(() => { if (plot.current) plot.current.setData(data); }, [data]);
  return html`<div class="chart" role="figure" aria-label=${label} ref=${el}></div>`;
}
