// The planner's own styles, added once when its bundle first loads: the
// calendar view in the theme's colours (the view's library reads its
// colours from --fc-* properties), the side column of calendars and
// tags, and the phone's single column.
const CSS = `
.planner-layout { display: grid; grid-template-columns: minmax(0, 1fr) 17rem; gap: 1rem; align-items: start; }
.planner-side { display: flex; flex-direction: column; gap: 1rem; }
.planner-side h2 { font-size: 1.05rem; margin-bottom: 0.5rem; }
.planner-cals, .planner-tags { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 0.35rem; }
.planner-cals li, .planner-tags li { display: flex; align-items: center; gap: 0.4rem; flex-wrap: wrap; }
.planner-cals li label { flex: 1 1 6rem; display: flex; align-items: center; gap: 0.4rem; min-width: 0; overflow-wrap: anywhere; }
.planner-cals button, .planner-tags button { min-height: 2.25rem; padding: 0.25rem 0.5rem; font-size: 0.9rem; }
.planner-swatch { display: inline-block; width: 0.9rem; height: 0.9rem; border-radius: 3px; border: 1px solid var(--border); flex: none; }
.planner-tools { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: end; margin-bottom: 0.75rem; }
.planner-search { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: flex-end; margin-left: auto; }
.planner-search .field { flex: 0 1 18rem; }
.planner-view { background: var(--surface); border: 1px solid var(--border); border-radius: 10px; padding: 0.75rem; }
.planner-view .fc {
  --fc-border-color: var(--border);
  --fc-page-bg-color: var(--surface);
  --fc-neutral-bg-color: var(--surface-2);
  --fc-neutral-text-color: var(--fg);
  --fc-list-event-hover-bg-color: var(--surface-2);
  --fc-today-bg-color: color-mix(in srgb, var(--accent) 12%, transparent);
  --fc-now-indicator-color: var(--danger);
  --fc-button-text-color: var(--fg);
  --fc-button-bg-color: var(--surface-2);
  --fc-button-border-color: var(--border);
  --fc-button-hover-bg-color: var(--surface);
  --fc-button-hover-border-color: var(--accent);
  --fc-button-active-bg-color: var(--accent-bg);
  --fc-button-active-border-color: var(--accent-bg);
  --fc-highlight-color: color-mix(in srgb, var(--focus) 25%, transparent);
  --fc-small-font-size: 0.85em;
  color: var(--fg);
}
.planner-view .fc .fc-day-other .fc-daygrid-day-top { opacity: 1; }
.planner-view .fc .fc-day-other .fc-daygrid-day-number { color: var(--muted); }
.planner-view .fc .fc-button-primary:not(:disabled).fc-button-active { color: var(--accent-fg); }
.planner-view .fc .fc-button { min-height: 2.5rem; }
.planner-view .fc .fc-toolbar { flex-wrap: wrap; gap: 0.5rem; }
.planner-view .fc .fc-toolbar-title { font-size: 1.2rem; }
.planner-view .fc a { color: inherit; }
.planner-view .fc .fc-timegrid-slot { height: 2.2em; }
.planner-view .fc-event { cursor: pointer; }
.planner-view .fc-event.imported { border-style: dashed; }
/* Past entries read as past without losing their colours' contrast. */
.planner-view .fc-event-past:not(.keeps-look) { font-style: italic; border-style: dotted; }
.planner-view .fc-event.planner-bias { border-left-width: 4px; }
.planner-view .fc-daygrid-day-number, .planner-view .fc-col-header-cell-cushion { color: var(--fg); }
.planner-zone { margin: 0.5rem 0 0; }
.planner-attachments { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 0.35rem; }
.planner-attachments li { display: flex; gap: 0.5rem; align-items: center; flex-wrap: wrap; overflow-wrap: anywhere; }
.planner-tagpick { flex-direction: row; flex-wrap: wrap; gap: 0.25rem 1rem; }
.planner-rules { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 0.75rem; }
.planner-pattern { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: end; }
.planner-pattern .field { flex: 1 1 9rem; }
@media (max-width: 800px) {
  .planner-layout { grid-template-columns: minmax(0, 1fr); }
  .planner-side { order: 2; }
  .planner-view { padding: 0.4rem; }
  .planner-view .fc .fc-toolbar { flex-direction: column; align-items: stretch; }
  .planner-view .fc .fc-toolbar-chunk { display: flex; justify-content: center; }
}
`;

/**
 * Makes the calendar library's style element before the library does (it
 * looks for one and adds its rules to it), so that its icon font, a data:
 * font that the page's security policy refuses, is never added: the
 * views' buttons carry words instead of icons. The library adds its rules
 * as its module is first run, so this module is imported before it and
 * does this as it is run.
 */
function prepareLibraryStyles() {
  if (document.querySelector('style[data-fullcalendar]')) return;
  const el = document.createElement('style');
  el.setAttribute('data-fullcalendar', '');
  document.head.prepend(el);
  const { sheet } = el;
  if (!sheet) return;
  const insert = sheet.insertRule.bind(sheet);
  // The library counts positions as if every rule went in.
  sheet.insertRule = (rule, index) => (/^\s*@font-face/i.test(rule) ? index : insert(rule, Math.min(index, sheet.cssRules.length)));
}

if (typeof document !== 'undefined') prepareLibraryStyles();

/** Adds the planner's styles to the document once. */
export function addStyles() {
  if (typeof document === 'undefined' || document.getElementById('planner-styles')) return;
  const el = document.createElement('style');
  el.id = 'planner-styles';
  el.textContent = CSS;
  document.head.appendChild(el);
}
