// The calls of the data-source connection routes under /api/datasrc: the
// user's connections, the data sources a category offers with the settings
// each needs, saving and deleting one, and a command sent to a connection.
import { appClient } from './client.js';

const api = appClient('datasrc');

/** The value a masked setting shows, and sends back to keep its secret. */
export const MASKED = '********';

/**
 * @typedef {{ name: string, label?: string, type?: string, required?: boolean, encrypt?: boolean,
 *   mask?: boolean, placeholder?: string, description?: string, default?: any,
 *   options?: { value: string, label?: string }[] }} ConfigField
 * @typedef {{ service: string, pluginId?: number, name: string, type: 'builtin'|'plugin',
 *   description?: string, configFields: ConfigField[] }} SupportedDataSource
 * @typedef {{ id: number, label: string, userID: number, type: string, createdAt: string,
 *   service: string, category: string, pluginID?: string, features?: string[], chain?: string,
 *   configuration: Record<string, any> }} Connection
 */

/** @returns {Promise<import('./client.js').Answer<Connection[]>>} */
export const listConnections = (categories) => api.post('/connections', categories && categories.length ? { categories } : {});

/** @returns {Promise<import('./client.js').Answer<SupportedDataSource[]>>} */
export const supportedDataSources = (category) => api.get(`/supported/${encodeURIComponent(category)}`);

/** Creates (no id) or updates a connection; the configuration replaces the stored one whole. */
export const saveConnection = (body) => api.post('/connection/save', body);

export const deleteConnection = (id) => api.post('/connection/delete', { id });

/** One command to one connection; the answer is the data source's own record. */
export const sendCommand = (id, name, params = {}) =>
  api.post(`/connections/${encodeURIComponent(String(id))}/command`, { name, params });
