// The whiteboard app's pages. Its pages come later; until then the
// app's own page says what the app is. Opening the app declares the
// whiteboard fonts (fonts/whiteboard/fonts.css, copied beside the bundles
// by the build), the faces the whiteboard core measures text with.
import { laterPage } from '../../shell/app-page.js';

export const WHITEBOARD_FONTS = '/assets/fonts/whiteboard/fonts.css';

export function keepWhiteboardFonts(doc) {
  if (doc.querySelector('link[data-wb-fonts]')) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = WHITEBOARD_FONTS;
  link.dataset.wbFonts = '';
  doc.head.append(link);
}

if (typeof document !== 'undefined') keepWhiteboardFonts(document);

export default { pages: [{ path: '*', component: laterPage }] };
