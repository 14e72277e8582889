// Reconnect delays: doubling from `base` up to `max`, each drawn at random
// from its upper half so that many browsers that lost the same server do
// not come back in step.

/** The delay in ms before reconnect attempt `attempt` (0 for the first). */
export function reconnectDelay(attempt, { base = 500, max = 15000, random = Math.random } = {}) {
  const n = Math.max(0, Math.floor(attempt));
  const ceiling = Math.min(max, base * 2 ** Math.min(n, 30));
  return Math.round(ceiling / 2 + (ceiling / 2) * random());
}
