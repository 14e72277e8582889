// The market and timeframe lists as the page shows them: timeframes in
// the order of their length, their text form, what a new one sends, and
// a market's name.

export const UNITS = [
  { value: 'm', label: 'minutes', minutes: 1 },
  { value: 'h', label: 'hours', minutes: 60 },
  { value: 'D', label: 'days', minutes: 1440 },
  { value: 'W', label: 'weeks', minutes: 10080 },
  { value: 'M', label: 'months', minutes: 43200 },
  { value: 'Y', label: 'years', minutes: 525600 },
];

export const ASSET_TYPES = ['spot', 'perpetual', 'futures', 'option', 'inverse_perpetual', 'inverse_futures'];

const minutesOf = (tf) => {
  const u = UNITS.find((x) => x.value === tf.unit);
  return u ? u.minutes * (Number(tf.value) || 0) : Infinity;
};

/** The timeframe as text: 15m, 4h, 1D. */
export const timeframeText = (tf) => `${tf.value}${tf.unit}`;

/** Shortest first (the server orders by the unit's letter, so 1D comes before 1m). */
export function sortTimeframes(list) {
  return [...(list || [])].sort((a, b) => minutesOf(a) - minutesOf(b) || String(a.unit).localeCompare(String(b.unit)));
}

/**
 * The body for a new timeframe from what was typed, or the refusal the
 * form shows beside the count: only whole numbers above 0 are counts.
 */
export function timeframeBody(values) {
  const text = String(values.value ?? '').trim();
  if (!/^\d+$/.test(text) || !/[1-9]/.test(text) || text.length > 15) {
    return { refused: { ok: false, data: [{ field: 'value', tag: text ? 'positiveWhole' : 'required' }], code: 1009, status: 200 } };
  }
  return { body: { value: Number(text), unit: values.unit } };
}

/** Whether the list already holds that timeframe (the same length in the same unit). */
export const hasTimeframe = (list, tf) => (list || []).some((x) => Number(x.value) === Number(tf.value) && x.unit === tf.unit);

/** How a market is named in lists and buttons. */
export const marketName = (m) => m.label || m.symbol || `Market ${m.id}`;

/** The fields of a new market as the server's record names them; empty texts left out. */
export function marketBody(values) {
  const body = {};
  for (const k of ['exchange', 'category', 'label', 'symbol', 'base', 'quote', 'assetType', 'priceTick', 'quantityTick', 'minQuantity']) {
    const v = String(values[k] ?? '').trim();
    if (v) body[k] = v;
  }
  return body;
}
