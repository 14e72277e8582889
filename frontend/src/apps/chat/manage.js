// A server's management tabs: its members (with kick, ban, timeout and a
// member's slow mode for those who manage members), its invites (made with
// a use limit, an expiry and a note, the link copied, revoked), its roles
// with their permissions as switches, members' roles given and taken, and
// per channel or category overrides of a role's permissions (allow,
// inherit, deny), the audit log, and the server's settings with its custom
// emojis.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, Upload } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { LoadState, useLoad } from '../../ui/load.js';
import { formatDateTime, formatDuration } from '../../shell/formats.js';
import * as api from './client.js';
import { ServerEmojis } from './emoji-lazy.js';

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

/** Runs a call and turns its answer into the status line's state. */
function useAct(after) {
  const [status, setStatus] = useState(null);
  const act = async (done, call) => {
    const r = await call();
    setStatus(r.ok ? { text: done } : { fail: true, text: api.refusalText(r) });
    if (r.ok && after) after();
    return r;
  };
  return { status, act };
}

const TIMEOUTS = [['60', '1 minute'], ['600', '10 minutes'], ['3600', '1 hour'], ['86400', '1 day'], ['604800', '1 week']];

/** A member's roles as switches: each one given or taken at once, the server's refusal said. */
function MemberRoles({ server, m, name, roles, act }) {
  const held = new Set(Array.isArray(m.roleIds) ? m.roleIds : []);
  // The switches flipped and not yet answered; a refusal puts the switch back.
  const [pending, setPending] = useState({});
  useEffect(() => setPending({}), [held.size, [...held].sort().join(' ')]);
  const flip = (r, on) => {
    setPending((p) => ({ ...p, [r.id]: on }));
    act(on ? `${name} now has the role ${r.name}.` : `${name} no longer has the role ${r.name}.`, async () => {
      const res = on ? await api.assignRole(server.id, m.id, r.id) : await api.revokeRole(server.id, m.id, r.id);
      if (!res.ok) setPending((p) => { const { [r.id]: _gone, ...rest } = p; return rest; });
      return res;
    });
  };
  if (!roles.length) return null;
  return html`<fieldset class="chat-member-roles">
    <legend>Roles of ${name}</legend>
    ${roles.map((r) => html`<label class="check"><input type="checkbox" checked=${r.id in pending ? pending[r.id] : held.has(r.id)} disabled=${!r.manageable}
      onChange=${(e) => flip(r, e.currentTarget.checked)} /> ${r.name}${r.manageable ? null : html` <span class="meta">(not below your own roles)</span>`}</label>`)}
  </fieldset>`;
}

function MemberCard({ server, m, manage, act, me, roles }) {
  const [timeout, setTimeoutValue] = useState('600');
  const [slow, setSlow] = useState(String(m.slowModeSeconds || 0));
  const name = m.displayName || m.handle || `${m.pubkey.slice(0, 8)}…`;
  const timedOut = m.timeoutUntil && new Date(m.timeoutUntil).getTime() > Date.now();
  const self = m.pubkey === me;
  return html`<li class="card chat-member" aria-label=${name}>
    <div class="row">
      <strong>${name}</strong>
      ${m.handle && m.displayName ? html`<span class="meta">@${m.handle}</span>` : null}
      ${m.topRoleName ? html`<span class="wb-chip" style=${m.topRoleColor ? `border-color:${m.topRoleColor}` : ''}>${m.topRoleName}</span>` : null}
      ${m.isBot ? html`<span class="wb-chip">bot</span>` : null}
      <span class="meta">${m.online ? 'online' : 'offline'}</span>
    </div>
    <dl class="facts">
      <dt>Joined</dt><dd>${m.joinedAt ? formatDateTime(m.joinedAt) : '–'}</dd>
      ${m.source ? html`<dt>From</dt><dd>${m.source === 'peer' ? 'another instance' : m.source === 'local' ? 'this instance' : m.source}</dd>` : null}
      ${timedOut ? html`<dt>Timed out until</dt><dd>${formatDateTime(m.timeoutUntil)}</dd>` : null}
      ${m.slowModeSeconds ? html`<dt>Slow mode</dt><dd>one message every ${formatDuration(m.slowModeSeconds)}</dd>` : null}
    </dl>
    ${roles && !m.systemBot ? html`<${MemberRoles} server=${server} m=${m} name=${name} roles=${roles} act=${act} />` : null}
    ${manage && !self && m.role !== 'owner' && !m.systemBot ? html`<div class="row chat-mod">
      <${ConfirmButton} confirmText=${`Kick ${name}? Press again`} onConfirm=${() => act(`${name} was kicked.`, () => api.kickMember(server.id, m.pubkey))}>Kick<//>
      <${ConfirmButton} confirmText=${`Ban ${name}? Press again`} onConfirm=${() => act(`${name} was banned.`, () => api.banMember(server.id, m.pubkey))}>Ban<//>
      <${Field} tag="select" label="Time out for" value=${timeout} onChange=${(e) => setTimeoutValue(e.currentTarget.value)}>
        ${TIMEOUTS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
      <//>
      <button type="button" onClick=${() => act(`${name} is timed out.`, () => api.timeoutMember(server.id, m.pubkey, Number(timeout)))}>Time out</button>
      ${timedOut ? html`<button type="button" onClick=${() => act(`${name} may write again.`, () => api.timeoutMember(server.id, m.pubkey, 0))}>End time-out</button>` : null}
      <${Field} label="Slow mode (seconds between messages, 0 for off)" value=${slow} inputmode="numeric" autocomplete="off" onInput=${(e) => setSlow(e.currentTarget.value)} />
      <button type="button" onClick=${() => {
        if (!/^\d+$/.test(slow.trim())) return act('', async () => ({ ok: false, data: 'Slow mode is a whole number of seconds.' }));
        return act(`Slow mode of ${name} saved.`, () => api.setSlowMode(server.id, m.pubkey, Number(slow.trim())));
      }}>Save slow mode</button>
    </div>` : null}
  </li>`;
}

export function MembersTab({ page, server }) {
  const [q, setQ] = useState('');
  const state = useLoad(() => api.listMembers(server.id, { q }), [server.id, q]);
  const me = useLoad(() => api.getIdentity(), []);
  const { status, act } = useAct(() => state.reload());
  useEffect(() => {
    ['chat-member-joined', 'chat-member-left'].forEach((e) => page.subscribe(e, () => state.reload()));
  }, []);
  const manage = api.hasBit(server.myPermissions, api.PERM.manageMembers);
  const manageRoles = api.hasBit(server.myPermissions, api.PERM.manageRoles);
  const roleState = useLoad(() => (manageRoles ? api.listRoles(server.id) : Promise.resolve({ ok: true, data: [] })), [server.id, manageRoles]);
  const roles = manageRoles && Array.isArray(roleState.data) ? api.grantableRoles(roleState.data) : null;
  const list = api.membersOf(state.data);
  return html`<section class="chat-manage" aria-labelledby="chat-members-h">
    <h2 id="chat-members-h">Members${state.data ? ` (${(state.data && state.data.total) || list.length})` : ''}</h2>
    <${ProfileForm} server=${server} onSaved=${() => state.reload()} />
    <${Field} label="Find a member" type="search" value=${q} autocomplete="off" onInput=${(e) => setQ(e.currentTarget.value)} />
    <${Status} status=${status} />
    <${LoadState} state=${state} />
    ${state.data && !list.length ? html`<${EmptyState} title="Nobody found">No member matches “${q}”.<//>` : null}
    <ul class="plain chat-member-list">
      ${list.map((m) => html`<${MemberCard} key=${m.pubkey} server=${server} m=${m} manage=${manage} act=${act} me=${me.data && me.data.publicKey} roles=${roles} />`)}
    </ul>
    ${manage ? html`<${BansList} server=${server} reloadOn=${state.data} />` : null}
  </section>`;
}

export function InvitesTab({ page, server }) {
  const state = useLoad(() => api.listInvites(server.id), [server.id]);
  const { status, act } = useAct(() => state.reload());
  const [maxUses, setMaxUses] = useState('0');
  const [hours, setHours] = useState('0');
  const [note, setNote] = useState('');
  const [copied, setCopied] = useState('');
  useEffect(() => { page.subscribe('chat-invites-updated', () => state.reload()); }, []);
  const create = (ev) => {
    ev.preventDefault();
    if (!/^\d+$/.test(maxUses.trim()) || !/^\d+$/.test(hours.trim())) {
      return act('', async () => ({ ok: false, data: 'Uses and hours are whole numbers (0 for no limit).' }));
    }
    return act('The invite is ready: copy its link below.', () => api.createInvite(server.id, { maxUses: Number(maxUses), expiresInHours: Number(hours), note: note.trim() }));
  };
  const copy = async (link) => {
    try { await navigator.clipboard.writeText(link); setCopied('The link is copied.'); } catch { setCopied('Copying is not allowed here; select the link instead.'); }
  };
  const list = Array.isArray(state.data) ? state.data : [];
  const live = (i) => !i.revokedAt && (!i.expiresAt || new Date(i.expiresAt).getTime() > Date.now()) && (!i.maxUses || i.uses < i.maxUses);
  return html`<section class="chat-manage" aria-labelledby="chat-invites-h">
    <h2 id="chat-invites-h">Invites</h2>
    <form class="stack" aria-label="New invite" onSubmit=${create} noValidate>
      <div class="row">
        <${Field} label="Uses (0 for no limit)" value=${maxUses} inputmode="numeric" autocomplete="off" onInput=${(e) => setMaxUses(e.currentTarget.value)} />
        <${Field} label="Expires after hours (0 for never)" value=${hours} inputmode="numeric" autocomplete="off" onInput=${(e) => setHours(e.currentTarget.value)} />
      </div>
      <${Field} label="Note (optional)" value=${note} maxlength="256" autocomplete="off" onInput=${(e) => setNote(e.currentTarget.value)} />
      <button type="submit" class="primary">Create invite</button>
    </form>
    <${Status} status=${status} />
    ${copied ? html`<p class="meta" role="status">${copied}</p>` : null}
    <${LoadState} state=${state} />
    ${state.data && !list.length ? html`<${EmptyState} title="No invites yet">Create an invite and send its link to whoever should join; they may be on another instance.<//>` : null}
    <ul class="plain">
      ${list.map((i) => {
        const link = api.inviteLink(location.origin, i.code);
        return html`<li class="card chat-invite" aria-label=${`Invite ${i.code}`}>
          <p><code class="key-value">${link}</code></p>
          <p class="meta">${i.uses}${i.maxUses ? ` of ${i.maxUses}` : ''} uses · ${i.expiresAt ? `expires ${formatDateTime(i.expiresAt)}` : 'never expires'}${i.note ? ` · ${i.note}` : ''}${i.revokedAt ? ' · revoked' : live(i) ? '' : ' · used up or expired'}</p>
          <div class="row">
            <button type="button" onClick=${() => copy(link)}>Copy link</button>
            ${i.revokedAt ? null : html`<${ConfirmButton} confirmText="Revoke? Press again" onConfirm=${() => act('The invite is revoked.', () => api.revokeInvite(server.id, i.code))}>Revoke<//>`}
          </div>
        </li>`;
      })}
    </ul>
  </section>`;
}

function RoleCard({ server, role, act }) {
  const [bits, setBits] = useState(role.permissions);
  useEffect(() => setBits(role.permissions), [role.permissions]);
  const locked = role.isOwner || role.isSystem;
  return html`<li class="card" aria-label=${`Role ${role.name}`}>
    <h3><span class="wb-tag-dot" style=${`background:${role.color || '#999'}`}></span> ${role.name}</h3>
    ${locked ? html`<p class="meta">The owner holds every right.</p>` : html`<fieldset class="chat-perms">
      <legend>Permissions of ${role.name}</legend>
      ${api.PERMISSIONS.map(([label, bit]) => html`<label class="check"><input type="checkbox" checked=${api.hasBit(bits, bit)}
        onChange=${(e) => setBits(api.withBit(bits, bit, e.currentTarget.checked))} /> ${label}</label>`)}
    </fieldset>
    <button type="button" disabled=${bits === role.permissions} onClick=${() => act(`Permissions of ${role.name} saved.`, () => api.updateRolePermissions(server.id, role.id, bits))}>Save permissions</button>`}
  </li>`;
}

const CHOICES = [['allow', 'Allow'], ['inherit', 'Inherit'], ['deny', 'Deny']];

/** One permission of an override: allow, inherit or deny. */
function ChoiceRow({ p, choice, onChoose, group }) {
  return html`<fieldset class="chat-override-choice">
    <legend>${p.label} <span class="meta">${p.description}</span></legend>
    ${CHOICES.map(([v, l]) => html`<label class="check"><input type="radio" name=${group} value=${v} checked=${choice === v}
      onChange=${() => onChoose(v)} /> ${l}</label>`)}
  </fieldset>`;
}

/**
 * The overrides of a channel or a category: for one role, each channel
 * permission allowed, denied or left to the role's own rights; the
 * server's overrides listed to open again or clear.
 */
function OverridesSection({ server, channels, categories }) {
  const state = useLoad(() => api.listPermissions(server.id), [server.id]);
  const { status, act } = useAct(() => state.reload());
  const data = state.data && typeof state.data === 'object' && !Array.isArray(state.data) ? state.data : null;
  const roles = data && Array.isArray(data.roles) ? data.roles.filter((r) => !r.isOwner) : [];
  const infos = data && Array.isArray(data.permissionInfos) ? data.permissionInfos : [];
  const overrides = data && Array.isArray(data.overrides) ? data.overrides : [];
  const [targetText, setTargetText] = useState(channels.length ? `channel:${channels[0].id}` : categories.length ? `category:${categories[0].id}` : '');
  const [roleId, setRoleId] = useState('');
  const [edit, setEdit] = useState(null);
  const target = api.parseTarget(targetText);
  const role = roles.find((r) => r.id === roleId) || roles.find((r) => r.isEveryone) || roles[0] || null;
  const current = role ? api.overrideOf(overrides, target, role.id) : null;
  // Edits start from the saved override and are dropped when the target or the role changes.
  useEffect(() => setEdit(null), [targetText, role && role.id]);
  const bits = edit || { allowBits: current ? current.allowBits : 0, denyBits: current ? current.denyBits : 0 };
  const channel = target && target.kind === 'channel' ? channels.find((c) => c.id === target.id) : null;
  const perms = api.overridablePermissions(infos, channel ? channel.type : '');
  const where = (o) => {
    if (o.channelId) { const c = channels.find((x) => x.id === o.channelId); return c ? `#${c.name}` : 'a channel'; }
    const c = categories.find((x) => x.id === o.categoryId);
    return c ? `the category ${c.name}` : 'a category';
  };
  const targetName = target ? where(target.kind === 'channel' ? { channelId: target.id } : { categoryId: target.id }) : '';
  const save = (ev) => {
    ev.preventDefault();
    if (!target || !role) return;
    act(`The override of ${role.name} in ${targetName} is saved.`, () => api.saveOverride(server.id, api.overrideBody(target, role.id, bits, current ? current.id : 0)))
      .then((r) => { if (r.ok) setEdit(null); });
  };
  const open = (o) => { setTargetText(o.channelId ? `channel:${o.channelId}` : `category:${o.categoryId}`); setRoleId(o.roleId); };
  if (!channels.length && !categories.length) return null;
  return html`<section aria-labelledby="chat-overrides-h">
    <h3 id="chat-overrides-h">Channel permissions</h3>
    <p class="hint">An override changes what one role may do in one channel, or in every channel of a category. Inherit leaves it to the role's own rights.</p>
    <${LoadState} state=${state} />
    ${data ? html`<form class="stack" aria-label="Channel override" onSubmit=${save} noValidate>
      <div class="row">
        <${Field} tag="select" label="Channel or category" value=${targetText} onChange=${(e) => setTargetText(e.currentTarget.value)}>
          ${channels.map((c) => html`<option value=${`channel:${c.id}`}>#${c.name}</option>`)}
          ${categories.map((c) => html`<option value=${`category:${c.id}`}>Category ${c.name}</option>`)}
        <//>
        <${Field} tag="select" label="Role" value=${role ? role.id : ''} onChange=${(e) => setRoleId(e.currentTarget.value)}>
          ${roles.map((r) => html`<option value=${r.id}>${r.name}</option>`)}
        <//>
      </div>
      ${perms.map((p) => html`<${ChoiceRow} key=${p.bit} p=${p} group=${`chat-ov-${p.bit}`} choice=${api.overrideChoice(bits, p.bit)}
        onChoose=${(v) => setEdit(api.withChoice(bits, p.bit, v))} />`)}
      <div class="row">
        <button type="submit" class="primary" disabled=${!edit}>Save override</button>
        ${current ? html`<${ConfirmButton} confirmText="Clear the override? Press again"
          onConfirm=${() => act(`${role.name} inherits its rights in ${targetName} again.`, () => api.deleteOverride(server.id, current.id))}>Clear override<//>` : null}
      </div>
    </form>` : null}
    <${Status} status=${status} />
    ${data && overrides.length ? html`<ul class="plain chat-overrides" aria-label="Overrides of this server">
      ${overrides.map((o) => {
        const r = roles.find((x) => x.id === o.roleId);
        const what = api.overrideSummary(o, infos) || 'changes nothing';
        return html`<li class="row" key=${o.id}><span>${where(o)} · ${r ? r.name : 'a role'}: ${what}</span>
          <button type="button" aria-label=${`Open the override of ${r ? r.name : 'a role'} in ${where(o)}`} onClick=${() => open(o)}>Open</button></li>`;
      })}
    </ul>` : null}
  </section>`;
}

export function RolesTab({ server, channels = [], categories = [] }) {
  const state = useLoad(() => api.listRoles(server.id), [server.id]);
  const { status, act } = useAct(() => state.reload());
  const [name, setName] = useState('');
  const [color, setColor] = useState('#4263eb');
  const roles = Array.isArray(state.data) ? state.data : (state.data && state.data.roles) || [];
  const create = (ev) => {
    ev.preventDefault();
    if (!name.trim()) return act('', async () => ({ ok: false, data: 'Give the role a name.' }));
    return act(`The role ${name.trim()} is ready.`, async () => { const r = await api.createRole(server.id, name.trim(), color); if (r.ok) setName(''); return r; });
  };
  return html`<section class="chat-manage" aria-labelledby="chat-roles-h">
    <h2 id="chat-roles-h">Roles</h2>
    <form class="row" aria-label="New role" onSubmit=${create} noValidate>
      <${Field} label="Role name" value=${name} maxlength="100" autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)} />
      <${Field} label="Colour" type="color" value=${color} onInput=${(e) => setColor(e.currentTarget.value)} />
      <button type="submit">Create role</button>
    </form>
    <${Status} status=${status} />
    <${LoadState} state=${state} />
    <ul class="plain">${roles.map((r) => html`<${RoleCard} key=${r.id} server=${server} role=${r} act=${act} />`)}</ul>
    <${OverridesSection} server=${server} channels=${channels || []} categories=${categories || []} />
  </section>`;
}

export function AuditTab({ server }) {
  const state = useLoad(() => api.auditLog(server.id, { limit: 100 }), [server.id]);
  const people = useLoad(() => api.listMembers(server.id), [server.id]);
  // Entries name people by key; the members' names stand in for them.
  const members = new Map(api.membersOf(people.data).map((m) => [m.pubkey, m]));
  const who = (pubkey, handle) => (members.has(pubkey) ? api.memberName(members, pubkey) : handle || api.memberName(members, pubkey));
  const entries = state.data && Array.isArray(state.data.entries) ? state.data.entries : [];
  return html`<section class="chat-manage" aria-labelledby="chat-audit-h">
    <h2 id="chat-audit-h">Audit log</h2>
    <${LoadState} state=${state} />
    ${state.data && !entries.length ? html`<${EmptyState} title="Nothing recorded yet">Changes to the server, its roles and its members are listed here.<//>` : null}
    <ol class="plain chat-audit">
      ${entries.map((e) => html`<li>
        <time class="meta" datetime=${e.createdAt}>${formatDateTime(e.createdAt)}</time>
        <span> ${who(e.actorPubkey, e.actorHandle)} <strong>${api.auditLabel(e.action)}</strong>${e.targetHandle || e.targetPubkey ? `: ${who(e.targetPubkey, e.targetHandle)}` : ''}</span>
      </li>`)}
    </ol>
    ${state.data && state.data.hasMore ? html`<p class="meta">The latest 100 entries are shown.</p>` : null}
  </section>`;
}

function SettingRow({ server, s, act }) {
  const [text, setText] = useState(s.type === 'bool' ? !!s.value : String(s.value ?? s.defaultValue ?? ''));
  const [error, setError] = useState('');
  const id = `chat-setting-${s.key}`;
  const save = () => {
    const v = api.settingValue(s.type, text);
    if (v.error) { setError(v.error); return; }
    setError('');
    act(`${s.label} saved.`, () => api.saveServerSetting(server.id, s.key, v.value, s.type));
  };
  const described = [s.description ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<li class="card" aria-label=${s.label}>
    <div class=${s.type === 'bool' ? 'field check' : 'field'}>
      ${s.type === 'bool' ? html`<input id=${id} type="checkbox" checked=${text} aria-describedby=${described} onChange=${(e) => setText(e.currentTarget.checked)} />` : null}
      <label for=${id}>${s.label}</label>
      ${s.type === 'bool' ? null : html`<input id=${id} type="text" value=${text} autocomplete="off" inputmode=${s.type === 'int' ? 'numeric' : undefined}
        aria-invalid=${error ? 'true' : 'false'} aria-describedby=${described} onInput=${(e) => setText(e.currentTarget.value)} />`}
      ${s.description ? html`<p class="hint" id=${`${id}-hint`}>${s.description}</p>` : null}
      ${error ? html`<p class="field-error" id=${`${id}-error`}>${error}</p>` : null}
    </div>
    <button type="button" onClick=${save}>Save</button>
  </li>`;
}

export function SettingsTab({ server, channels, categories }) {
  const state = useLoad(() => api.listServerSettings(server.id), [server.id]);
  const { status, act } = useAct(() => state.reload());
  const [name, setName] = useState(server.name);
  const rename = (ev) => {
    ev.preventDefault();
    if (!name.trim()) return act('', async () => ({ ok: false, data: 'Give the server a name.' }));
    return act('The server\'s name is saved.', () => api.renameServer(server.id, name.trim()));
  };
  const rows = (Array.isArray(state.data) ? state.data : []).filter((s) => !s.hideFromSettingsUI);
  return html`<section class="chat-manage" aria-labelledby="chat-settings-h">
    <h2 id="chat-settings-h">Server settings</h2>
    <form class="row" aria-label="Server name" onSubmit=${rename} noValidate>
      <${Field} label="Server name" value=${name} maxlength="100" autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)} />
      <button type="submit">Rename</button>
    </form>
    <div class="row chat-picture">
      ${server.picture ? html`<img src=${api.serverPictureUrl(server)} alt="The server's picture" width="64" height="64" />` : null}
      <${Upload} url=${api.serverPictureUploadUrl(server.id)} label="Server picture" accept="image/png,image/jpeg,image/gif,image/webp" />
      ${server.picture ? html`<button type="button" onClick=${() => act('The picture is removed.', () => api.removeServerPicture(server.id))}>Remove picture</button>` : null}
    </div>
    <${Status} status=${status} />
    <${ServerEmojis} server=${server} />
    <${ChannelsSection} server=${server} channels=${channels || []} categories=${categories || []} />
    <h3>Rules of the server</h3>
    <${LoadState} state=${state} />
    <ul class="plain">${rows.map((s) => html`<${SettingRow} key=${s.key} server=${server} s=${s} act=${act} />`)}</ul>
  </section>`;
}

export function BansList({ server, reloadOn }) {
  const state = useLoad(() => api.listBans(server.id), [server.id, reloadOn]);
  const { status, act } = useAct(() => state.reload());
  const list = Array.isArray(state.data) ? state.data : (state.data && Array.isArray(state.data.bans) ? state.data.bans : []);
  if (!list.length && !status) return null;
  return html`<section aria-labelledby="chat-bans-h">
    <h3 id="chat-bans-h">Banned</h3>
    <${Status} status=${status} />
    <ul class="plain">
      ${list.map((b) => html`<li class="row">
        <span>${b.handle || `${String(b.pubkey).slice(0, 8)}…`}</span>
        ${b.reason ? html`<span class="meta">${b.reason}</span>` : null}
        <button type="button" onClick=${() => act('The ban is lifted.', () => api.unbanMember(server.id, b.pubkey))}>Lift ban</button>
      </li>`)}
    </ul>
  </section>`;
}

function CategoryRow({ server, c, act }) {
  const [name, setName] = useState(c.name);
  useEffect(() => setName(c.name), [c.name]);
  const id = `chat-rename-cat-${c.id}`;
  return html`<li class="row" aria-label=${`Category ${c.name}`}>
    <label class="sr-only" for=${id}>Name of the category ${c.name}</label>
    <input id=${id} type="text" value=${name} maxlength="100" autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)} />
    <button type="button" disabled=${!name.trim() || name.trim() === c.name}
      onClick=${() => act(`${c.name} is now ${name.trim()}.`, () => api.renameCategory(server.id, c.id, name.trim()))}>Rename</button>
    <${ConfirmButton} confirmText=${`Delete ${c.name}? Its channels stay. Press again`}
      onConfirm=${() => act(`${c.name} is deleted; its channels stay.`, () => api.deleteCategory(server.id, c.id))}>Delete<//>
  </li>`;
}

function ChannelRow({ server, c, act }) {
  const [name, setName] = useState(c.name);
  useEffect(() => setName(c.name), [c.name]);
  const id = `chat-rename-${c.id}`;
  return html`<li class="row" aria-label=${`Channel ${c.name}`}>
    <label class="sr-only" for=${id}>Name of #${c.name}</label>
    <input id=${id} type="text" value=${name} maxlength="100" autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)} />
    <button type="button" disabled=${!name.trim() || name.trim() === c.name}
      onClick=${() => act(`#${c.name} is now #${name.trim()}.`, () => api.renameChannel(server.id, c.id, name.trim()))}>Rename</button>
    <${ConfirmButton} confirmText=${`Delete #${c.name} and its messages? Press again`}
      onConfirm=${() => act(`#${c.name} is deleted.`, () => api.deleteChannel(server.id, c.id))}>Delete<//>
  </li>`;
}

/** The server's channels, renamed and deleted by those who manage channels. */
export function ChannelsSection({ server, channels, categories }) {
  const { status, act } = useAct();
  if (!api.hasBit(server.myPermissions, api.PERM.manageChannels)) return null;
  return html`<section aria-labelledby="chat-channels-h">
    <h3 id="chat-channels-h">Channels</h3>
    <${Status} status=${status} />
    <ul class="plain">${channels.map((c) => html`<${ChannelRow} key=${c.id} server=${server} c=${c} act=${act} />`)}</ul>
    ${categories && categories.length ? html`<h3>Categories</h3>
      <ul class="plain">${categories.map((c) => html`<${CategoryRow} key=${c.id} server=${server} c=${c} act=${act} />`)}</ul>` : null}
  </section>`;
}

/** The name the user goes by on this server (empty: the handle). */
function ProfileForm({ server, onSaved }) {
  const state = useLoad(() => api.getProfile(server.id), [server.id]);
  const [name, setName] = useState(null);
  const { status, act } = useAct(onSaved);
  const shown = name ?? ((state.data && state.data.displayName) || '');
  const submit = (ev) => {
    ev.preventDefault();
    act('Your name on this server is saved.', () => api.setProfile(server.id, shown.trim()));
  };
  return html`<form class="row" aria-label="Your profile here" onSubmit=${submit} noValidate>
    <${Field} label="Your name on this server" value=${shown} maxlength="100" autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)}
      hint="Leave it empty to go by your handle." />
    <button type="submit" disabled=${state.data === null && !state.error}>Save name</button>
    <${Status} status=${status} />
  </form>`;
}
