// The charts app's pages. Its pages come later; until then the
// app's own page says what the app is.
import { laterPage } from '../../shell/app-page.js';

export default { pages: [{ path: '*', component: laterPage }] };
