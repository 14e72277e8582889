// Every app's page bundle, by the app's API prefix (its address
// /views/<prefix>/...). Each import() is its own bundle, fetched the first
// time one of the app's pages opens. A new app adds its line here.
export const appBundles = {
  'agents': () => import('./agents/index.js'),
  'charts': () => import('./charts/index.js'),
  'chat': () => import('./chat/index.js'),
  'dashboard': () => import('./dashboard/index.js'),
  'datapipes': () => import('./datapipes/index.js'),
  'example': () => import('./example_app/index.js'),
  'journal': () => import('./journal/index.js'),
  'market_proxy': () => import('./market_proxy/index.js'),
  'notes': () => import('./notes/index.js'),
  'planner': () => import('./planner/index.js'),
  'plugin_repo': () => import('./plugin_repo/index.js'),
  'scheduler': () => import('./schedulerui/index.js'),
  'taxes': () => import('./taxes/index.js'),
  'telegram-bot': () => import('./telegram_bot/index.js'),
  'vault': () => import('./vault/index.js'),
  'welcome': () => import('./welcome/index.js'),
  'whiteboard': () => import('./whiteboard/index.js'),
  'zelk5_yqv': () => import('./zelk5_yqv/index.js'),
};
