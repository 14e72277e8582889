// The calls of the plugin routes: the administrator's repositories and
// statistics under /api/plugins, and each hosting app's own plugin routes
// under /api/<app prefix>/plugins (installed plugins, installs, logs).
import { appClient } from './client.js';

const global = appClient('plugins');

/** @returns {Promise<import('./client.js').Answer<Record<string, string>>>} URL → label */
export const listRepos = () => global.post('/repos/list', {});
export const addRepo = (url) => global.post('/repos/add', { url });
/** @returns {Promise<import('./client.js').Answer<{ repoName: string, keyId: string, pubkey: string, trusted: boolean }>>} */
export const previewRepo = (url) => global.post('/repos/preview', { url });
export const removeRepo = (url) => global.post('/repos/remove', { url });
/** The plugins the user's repositories offer to one app: { items, errors }. */
export const repoPlugins = (appId, repoUrl) => global.post('/repos/plugins', repoUrl ? { appId, repoUrl } : { appId });
/** @returns {Promise<import('./client.js').Answer<{ summary: object, cache: object, plugins: object[] }>>} */
export const pluginStats = () => global.post('/stats', {});

/** The plugin routes of the app whose routes live under /api/<prefix>. */
export function appPlugins(prefix) {
  const api = appClient(prefix);
  return {
    specs: () => api.get('/plugins/specs'),
    list: () => api.post('/plugins/list', {}),
    /** Downloads and checks a release; answers the prepared install to confirm. */
    installFromRepo: (body) => api.post('/plugins/install/fromRepo', body),
    confirm: (record) => api.post('/plugins/install/confirm', record),
    remove: (pluginId) => api.post('/plugins/delete', { pluginId }),
    logs: (pluginId, query) => api.post('/plugins/logs', { pluginId, query }),
    mark: (pluginId, recId, mark) => api.post('/plugins/logs/mark', { pluginId, recId, mark }),
    /** The manifest and exports of a plugin file on the server (its file-browser path). */
    testRunMeta: (path) => api.post('/plugins/testrun/meta', { path }),
    /** One command to a plugin file that is not installed: { resp, httpLog }. */
    /** The user's saved test-run commands, by name; the value is the text stored. */
    savePreset: (key, value) => api.post('/plugins/sandbox/entry/create', { key, value }),
    getPreset: (key) => api.post('/plugins/sandbox/entry/get', { key }),
    removePreset: (key) => api.post('/plugins/sandbox/entry/remove', { key }),
    testRun: (path, config, name, params) => api.post('/plugins/testrun', { plugin: { path, config }, command: { name, params, forceRefresh: true } }),
  };
}
