// The administrators' system page (/views/admin/system): the machine, this
// instance and its configuration as GET /api/system/stats reports them (the
// values shown as they come), and a dump of every thread's stack on demand
// (GET /api/system/pprof), kept for download.
import { useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { get, failureText } from '../api.js';
import { formatBytes, formatDuration, formatDateTime } from '../formats.js';

function Facts({ title, rows }) {
  const shown = rows.filter(([, v]) => v !== undefined && v !== null && v !== '');
  if (!shown.length) return null;
  return html`<section class="card"><h2>${title}</h2><dl class="facts">
    ${shown.map(([k, v]) => html`<dt>${k}</dt><dd>${String(v)}</dd>`)}
  </dl></section>`;
}

const text = (v) => (Array.isArray(v) ? v.join(', ') : v && typeof v === 'object' ? JSON.stringify(v) : v);

export function SystemPage() {
  const loaded = useLoad(() => get('/api/system/stats'));
  const stats = loaded.data;
  const [dump, setDump] = useState(null);
  const [busy, setBusy] = useState(false);
  const capture = async () => {
    setBusy(true);
    const r = await get('/api/system/pprof');
    setBusy(false);
    setDump(r.ok && r.data ? r.data : { error: failureText(r) });
  };
  const download = () => {
    const url = URL.createObjectURL(new Blob([dump.dump], { type: 'text/plain' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = `threads-${String(dump.timestamp || '').replace(/[^0-9A-Za-z]/g, '')}.txt`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };
  const s = stats || {};
  const cpu = s.cpu || {};
  const mem = s.memory || {};
  const disk = s.disk || {};
  const os = s.os || {};
  const inst = s.instance || {};
  const use = inst.memusage || {};
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">System</h1>
    <${LoadState} state=${loaded} />
    ${stats ? html`<div class="grid">
      <${Facts} title="Machine" rows=${[
        ['Host name', os.hostname], ['System', [os.platform, os.platformVersion].filter(Boolean).join(' ')], ['Kernel', os.kernelVersion],
        ['Processor', cpu.modelName], ['Cores', cpu.physicalCores !== undefined ? `${cpu.physicalCores} physical, ${cpu.logicalCores} logical` : undefined],
        ['Processor busy', cpu.usage !== undefined ? `${Number(cpu.usage).toFixed(1)} %` : undefined],
        ['Memory', mem.total !== undefined ? `${formatBytes(mem.used)} of ${formatBytes(mem.total)} used (${Number(mem.usedPercent).toFixed(1)} %)` : undefined],
        ['Disk (/)', disk.total !== undefined ? `${formatBytes(disk.used)} of ${formatBytes(disk.total)} used (${Number(disk.usedPercent).toFixed(1)} %)` : undefined],
        ['Up for', os.uptime !== undefined ? formatDuration(os.uptime) : undefined]]} />
      <${Facts} title="This instance" rows=${[
        ['Program', inst.binpath], ['Data directory', inst.basedir], ['Running for', inst.uptime !== undefined ? formatDuration(inst.uptime) : undefined],
        ['Resident memory', use.rss !== undefined ? formatBytes(use.rss) : undefined], ['Tasks', use.goroutines], ['Built with', os.goVersion]]} />
      <${Facts} title="Configuration" rows=${Object.entries(s.config || {}).map(([k, v]) => [k, text(v)])} />
      <${Facts} title="Environment" rows=${Object.entries(s.environment || {}).map(([k, v]) => [k, text(v)])} />
      <${Facts} title="Command line" rows=${Object.entries(s.cliFlags || {}).map(([k, v]) => [k, text(v)])} />
    </div>` : null}
    <section class="card">
      <h2>Threads</h2>
      <p class="hint">A dump of every thread's stack, for finding what the server is busy with or waiting on.</p>
      <div class="row">
        <button type="button" onClick=${capture} disabled=${busy}>${busy ? 'Capturing…' : 'Capture thread dump'}</button>
        ${dump && dump.dump ? html`<button type="button" onClick=${download}>Download</button>` : null}
      </div>
      ${dump && dump.error ? html`<p class="form-status fail" role="alert">${dump.error}</p>` : null}
      ${dump && dump.dump ? html`<p class="meta">Taken ${formatDateTime(dump.timestamp)}</p>
        <pre class="dump" tabindex="0" aria-label="Thread dump">${dump.dump}</pre>` : null}
    </section>
  </div>`;
}
