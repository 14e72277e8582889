// Chart wrappers. The libraries load with the first chart on a page, as a
// chunk of their own, so neither the shell nor a page without charts pays
// for them.
//   <${CandleChart} candles=${[{ time, open, high, low, close, volume, color? }]} markers=${[...]} />
//     lightweight-charts: candles (a `color` highlights one), volume, indicator lines, trade markers;
//     prices come as the server's decimal strings and are drawn (only drawn)
//     as numbers. A line with `pane: 1` is drawn in a pane below the
//     candles; `onNearStart(firstTime)` is called when the user scrolls
//     close to the first candle given (to read older ones). A long list is
//     drawn a window at a time around the user's view (candle-window.js).
//   <${SeriesChart} data=${[[times...], [values...], ...]} series=${[{ label }]} />
//     uPlot: plain time series (equity, P&L, statistics, usage);
//     preloadSeriesChart() fetches the library ahead of the data.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { html } from './html.js';
import { followWindow, liveChange, pointsBetween, viewShift, windowFor } from './candle-window.js';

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
const lineKeys = (lines) => lines.map((l) => `${l.label}|${l.color}|${l.pane || 0}`).join(';');
const barOf = (k) => ({
  time: k.time, open: num(k.open), high: num(k.high), low: num(k.low), close: num(k.close),
  // A candle may carry its own `color` (a highlighted bar: body, border and wick).
  ...(k.color ? { color: k.color, borderColor: k.color, wickColor: k.color } : {}),
});
const markerKey = (list) => list.map((m) => `${m.time}|${m.position}|${m.shape}|${m.color}|${m.text}`).join(';');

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
      chart.current = { c, lw, candle, volume, lines: [], lineKeys: '', shown: NONE, win: { from: 0, to: 0 }, markerKey: '', moving: false };
      c.timeScale().subscribeVisibleLogicalRangeChange((range) => {
        const ch = chart.current;
        if (!range || !ch || !ch.shown.length) return;
        // Close to an edge of the window: it moves on the next frame.
        if (windowFor(ch.win, ch.shown.length, range) !== ch.win) { moveSoon(ch); return; }
        if (ch.win.from === 0 && range.from < 20 && nearStart.current) nearStart.current(ch.shown[0].time);
      });
      // The inputs of the latest render: candles that came while the
      // library loaded are drawn now, not those of the first render.
      latestDraw.current();
    });
    return () => { gone = true; if (chart.current) chart.current.c.remove(); chart.current = null; };
  }, []);
  const moveSoon = (ch) => {
    if (ch.moving) return;
    ch.moving = true;
    requestAnimationFrame(() => { ch.moving = false; if (chart.current === ch) latestDraw.current(true); });
  };
  // The chart is given a window of the candles (see candle-window.js);
  // `scrolled` asks for the window that suits the user's view.
  const draw = (scrolled = false) => {
    const ch = chart.current;
    if (!ch) return;
    const prev = ch.shown;
    const was = ch.win;
    let win = followWindow(prev, was, candles);
    if (scrolled && win === was) {
      win = windowFor(was, candles.length, ch.c.timeScale().getVisibleLogicalRange());
      // The view came back inside the window before this frame.
      if (win === was) return;
    }
    if (!scrolled && drawLive(ch, win)) { doneDrawing(); return; }
    const range = ch.c.timeScale().getVisibleLogicalRange();
    let shift = viewShift(prev, was, candles, win);
    // A following window cut back keeps showing the newest candle, as an update would.
    if (range && was.to >= prev.length && win.to >= candles.length && range.to >= prev.length - was.from - 1) shift += candles.length - prev.length;
    ch.shown = candles;
    ch.win = win;
    const shown = candles.slice(win.from, win.to);
    ch.candle.setData(shown.map(barOf));
    ch.volume.setData(shown.filter((k) => k.volume !== undefined).map((k) => ({ time: k.time, value: num(k.volume) })));
    const first = shown.length ? shown[0].time : 0;
    const last = shown.length ? shown[shown.length - 1].time : -1;
    // The same lines keep their series (and their panes): a moved window
    // only gives them other points.
    const keys = lineKeys(lines);
    if (keys !== ch.lineKeys) {
      ch.lines.forEach((s) => ch.c.removeSeries(s));
      ch.lines = lines.map((l) => ch.c.addSeries(ch.lw.LineSeries, { color: l.color, lineWidth: 1, title: l.label, priceLineVisible: false }, l.pane || 0));
      ch.lineKeys = keys;
    }
    lines.forEach((l, j) => ch.lines[j].setData(pointsBetween(l.points, first, last).map((p) => ({ time: p.time, value: num(p.value) }))));
    setMarkers(ch, true);
    if (shift && range) ch.c.timeScale().setVisibleLogicalRange({ from: range.from + shift, to: range.to + shift });
    // Older candles that came while the view sat at the window's start may
    // leave it close to an edge still.
    const view = ch.c.timeScale().getVisibleLogicalRange();
    if (view && windowFor(win, candles.length, view) !== win) moveSoon(ch);
    doneDrawing();
  };
  // One marker layer per chart, given the markers on the window's candles
  // when they change. It is made with the first marker, not before: the
  // library's marker layer asks for a full relayout of the chart on every
  // data change of its series, so with it each live candle would cost a
  // second full paint (and the canvases' sizes set again) in the next
  // frame. The layer cannot be taken off once made (it keeps listening to
  // the series), so a chart whose markers go away keeps it, empty.
  const setMarkers = (ch, always) => {
    const { shown, win } = ch;
    const first = win.to > win.from ? shown[win.from].time : 0;
    const last = win.to > win.from ? shown[win.to - 1].time : -1;
    const list = markers.filter((m) => m.time >= first && m.time <= last);
    const key = markerKey(list);
    if (!always && key === ch.markerKey) return;
    ch.markerKey = key;
    if (ch.markers) ch.markers.setMarkers(list);
    else if (list.length && ch.lw.createSeriesMarkers) ch.markers = ch.lw.createSeriesMarkers(ch.candle, list);
  };
  // Busy until the chart has painted what it was given (it paints on the next frame).
  const doneDrawing = () => {
    const box = el.current;
    if (box) requestAnimationFrame(() => requestAnimationFrame(() => box.setAttribute('aria-busy', 'false')));
  };
  // A live update (the same candles but for the last one, which moved, and
  // maybe new ones after it; the same lines) goes to the series as updates
  // of their last points when the window follows the newest candle, and
  // changes nothing drawn when the window ends before them. Whether it
  // could be drawn so.
  const drawLive = (ch, win) => {
    const live = lineKeys(lines) === ch.lineKeys ? liveChange(ch.shown, ch.win, candles, win) : null;
    if (!live) return false;
    ch.shown = candles;
    ch.win = win;
    if (live.following) {
      const from = candles[live.from].time;
      for (let i = live.from; i < candles.length; i += 1) {
        const k = candles[i];
        ch.candle.update(barOf(k));
        if (k.volume !== undefined) ch.volume.update({ time: k.time, value: num(k.volume) });
      }
      lines.forEach((l, j) => {
        const pts = l.points;
        let i = pts.length;
        while (i > 0 && pts[i - 1].time >= from) i -= 1;
        for (; i < pts.length; i += 1) ch.lines[j].update({ time: pts[i].time, value: num(pts[i].value) });
      });
    }
    setMarkers(ch, false);
    return true;
  };
  const latestDraw = useRef(draw);
  latestDraw.current = draw;
  // In the commit itself, so that nothing sees the new inputs with the old "drawn" state.
  useLayoutEffect(() => { if (el.current && chart.current) el.current.setAttribute('aria-busy', 'true'); draw(); }, [candles, lines, markers]);
  return html`<div class="chart" role="figure" aria-label=${label} aria-busy="true" ref=${el} style=${`height:${height}px`}></div>`;
}

/** Starts loading the SeriesChart library (a page that will plot once its data comes). */
export function preloadSeriesChart() {
  keepUPlotStyle();
  return import('uplot');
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
