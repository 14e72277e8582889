// The chat app's pages, gathered from its modules. Each module exports the
// pages it owns as { path, component } entries under /views/chat:
//
//   servers.js   the server list, creating and joining servers, a server's
//                channel list and its channel view (channel.js), and the
//                server's management pages (manage.js) and its message
//                search (search.js)
//
// Direct messages and friends (direct.js), calls and broadcasts (calls.js),
// hooks, commands and bots (automation.js) and the user's own emojis
// (emoji-lazy.js) come as modules of their own: each exports `pages` and
// is spread into the list below, ahead of the catch-all. A module that adds a tab beside a server's channels lists it
// in serverTabs (servers.js).
import { pages as serverPages, NotFoundPage } from './servers.js';
import { pages as directPages } from './direct.js';
import { pages as callPages, shellCalls } from './calls.js';
import { pages as emojiPages } from './emoji-lazy.js';

export default {
  pages: [
    ...serverPages,
    ...directPages,
    ...callPages,
    ...emojiPages,
    { path: '*', component: NotFoundPage },
  ],
  // Answer, Decline and Hang up of the call bar the shell shows on every page.
  calls: shellCalls,
};
