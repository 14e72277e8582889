// The quick start of the welcome page: what a new user does first, each
// step with whether it is done yet, from what the server lists.

/** The apps the user has switched on, in the user's menu order. */
export function enabledApps(list) {
  return (Array.isArray(list) ? list : []).filter(
    (e) => e && e.enabled === true && typeof e.apiPrefix === 'string' && e.apiPrefix && e.apiPrefix !== 'welcome');
}

const count = (n, one, many) => (n === 1 ? `one ${one}` : `${n} ${many}`);
const sentence = (t) => t.charAt(0).toUpperCase() + t.slice(1);

/**
 * The steps, each { id, title, href, done, text }. `facts` holds what the
 * routes answered: connections and markets as lists (null when they could
 * not be read: such a step is neither done nor said to be missing) and apps
 * as /api/apps/list gave them.
 */
export function quickStart({ connections: listed, markets, timeframes, apps }) {
  // The server's own built-in sources (the market proxy) come with every
  // account: the step counts the ones the user added.
  const connections = Array.isArray(listed) ? listed.filter((c) => c && c.type !== 'builtin') : listed;
  const on = enabledApps(apps);
  const offered = (Array.isArray(apps) ? apps : []).filter((e) => e && e.apiPrefix && e.apiPrefix !== 'welcome');
  const known = (list) => Array.isArray(list);
  return [
    {
      id: 'connection',
      title: 'Connect an exchange or a data source',
      href: '/views/connections',
      done: known(connections) ? connections.length > 0 : null,
      text: !known(connections) ? 'Your connections could not be read.'
        : connections.length ? `You have ${count(connections.length, 'connection', 'connections')}.`
          : 'Add the exchange accounts and data sources you trade with; their keys stay on this server.',
    },
    {
      id: 'markets',
      title: 'Pick your markets and timeframes',
      href: '/views/markets',
      done: known(markets) && known(timeframes) ? markets.length > 0 && timeframes.length > 0 : null,
      text: !known(markets) || !known(timeframes) ? 'The markets could not be read.'
        : sentence(`${count(markets.length, 'market', 'markets')} and ${count(timeframes.length, 'timeframe', 'timeframes')} set up.`),
    },
    {
      id: 'apps',
      title: 'Turn on the apps you want',
      href: '/views/apps',
      done: on.length > 0,
      text: on.length ? sentence(`${count(on.length, 'app is', 'apps are')} on.`)
        : offered.length ? sentence(`${count(offered.length, 'app is', 'apps are')} available to you; none is on yet.`)
          : 'No app is available to your role yet: ask an administrator.',
    },
    {
      id: 'settings',
      title: 'Make it yours',
      href: '/views/settings',
      done: null,
      text: 'Theme, date and time formats, decimals and notifications.',
    },
    {
      id: 'apikeys',
      title: 'Let your own programs in',
      href: '/views/apikeys',
      done: null,
      text: 'API keys for scripts and tools that call this server, signed with their secret.',
    },
  ];
}

/** "2 of 3 done" over the steps that can be done. */
export function progressText(steps) {
  const countable = steps.filter((s) => s.done !== null);
  const done = countable.filter((s) => s.done).length;
  return `${done} of ${countable.length} done`;
}
