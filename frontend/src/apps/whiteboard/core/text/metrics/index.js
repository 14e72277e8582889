// The metric tables by id.
import code from "./code.js";
import hand from "./hand.js";
import normal from "./normal.js";

export const METRICS = Object.freeze({ hand, normal, code });

export function metricsFor(id) {
  return METRICS[id] ?? METRICS.hand;
}
