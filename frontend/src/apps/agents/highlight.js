// Syntax colours of a diff drawn by diff2html: each code line of the diff is
// coloured in the language its file's extension names. Loaded with the
// first diff a page opens, as a chunk of its own.
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';
import { languageOf } from './client.js';

const LANGUAGES = { bash, cpp, css, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml };
for (const [name, lang] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, lang);

/**
 * Colours the code lines under `root` for the file `path`; a file of no
 * known language stays as it is. hljs escapes the text it wraps, so the
 * lines stay text.
 */
export function highlightDiff(root, path) {
  const language = languageOf(path);
  if (!language || !root) return;
  for (const el of root.querySelectorAll('.d2h-code-line-ctn')) {
    el.innerHTML = hljs.highlight(el.textContent, { language, ignoreIllegals: true }).value;
    el.classList.add('hljs');
  }
}
