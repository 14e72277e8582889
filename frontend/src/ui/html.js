// Views are Preact components written with htm's tagged templates (no JSX
// step): html`<p class="x">${text}</p>`.
import { h, render, Fragment } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);
export { h, render, Fragment };
export { signal, computed, effect, batch } from '@preact/signals';
