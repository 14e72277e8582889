import assert from 'node:assert/strict';
import { test } from 'node:test';

import { controlKind, rawOf, readRaw } from './settings.js';

// Settings as the server lists them, one of each way of editing.
const S = {
  check: { type: 'bool', value: true },
  button: { type: 'bool', guiType: 'button', value: false },
  int: { type: 'int', value: 250 },
  intEmpty: { type: 'int', value: null, defaultValue: null },
  text: { type: 'string', value: null, defaultValue: 'fallback' },
  choice: { type: 'string', value: 'de', options: { choices: ['en', 'de'] } },
  theme: { type: 'string', guiType: 'themeSelector', value: 'harbour' },
  image: { type: 'string', guiType: 'imageUpload', value: 'logo.png' },
  lines: { type: 'strings', value: ['a', 'b'] },
  json: { type: 'keyval', value: { desk: '1' } },
  other: { type: 'float', value: 1.5 },
};

test('each setting gets its control, and what it shows reads back as the stored value', () => {
  const cases = [
    ['check', 'check', true],
    ['button', 'button', false],
    ['int', 'int', '250'],
    ['intEmpty', 'int', ''],
    ['text', 'text', 'fallback'],
    ['choice', 'select', 'de'],
    ['theme', 'select', 'harbour'],
    ['image', 'image', 'logo.png'],
    ['lines', 'lines', 'a\nb'],
    ['json', 'json', '{\n  "desk": "1"\n}'],
    ['other', 'fixed', '1.5'],
  ];
  for (const [name, kind, raw] of cases) {
    const s = S[name];
    assert.equal(controlKind(s), kind, name);
    assert.deepEqual(rawOf(s), raw, name);
    const back = readRaw(s, rawOf(s));
    assert.deepEqual(back, s.value ?? s.defaultValue, name);
  }
});

test('typed text becomes a value, or undefined when it is none', () => {
  const cases = [
    ['int', ' 42 ', 42],
    ['int', '', null],
    ['int', '1e3', undefined],
    ['int', '2.5', undefined],
    ['lines', ' x \n\n y\n', ['x', 'y']],
    ['json', '', {}],
    ['json', '{"a": 1', undefined],
    ['json', '[1]', undefined],
    ['check', false, false],
    ['text', '  kept as typed ', '  kept as typed '],
    // Controls that are not typed into keep the stored value.
    ['image', 'anything', 'logo.png'],
    ['other', '"x"', 1.5],
  ];
  for (const [name, raw, want] of cases) assert.deepEqual(readRaw(S[name], raw), want, `${name} ${JSON.stringify(raw)}`);
});
