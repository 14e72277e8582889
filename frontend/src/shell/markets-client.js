// The calls of the user's market list (/api/markets) and timeframe list
// (/api/timeframes). Every change answers the whole list again.
import { request } from './api.js';
import { appClient } from './client.js';

const markets = appClient('markets');
const timeframes = appClient('timeframes');

/** @returns {Promise<import('./client.js').Answer<{ markets: object[], categories: string[], exchanges: string[] }>>} */
export const loadMarkets = () => request('GET', '/api/markets');
/** A new market (no id) or, with an id, its label, exchange and category. */
export const saveMarket = (market) => markets.post('/save', market);
export const deleteMarket = (id) => markets.post('/delete', { id });

/** @returns {Promise<import('./client.js').Answer<{ id: number, value: number, unit: string }[]>>} */
export const loadTimeframes = () => request('GET', '/api/timeframes');
export const saveTimeframe = (tf) => timeframes.post('/save', tf);
export const deleteTimeframe = (id) => timeframes.post('/delete', { id });
