// The sync entry of the sidebar, the sync panel, and the page's handling of the native sync events.
//
// initSync({refresh, openSpaces, checkUpdate, appVersion}) is called once at page start. refresh is
// the current view's refresh; openSpaces opens the space menu at the sync entry; checkUpdate runs the
// manual update check and appVersion() answers the program's version (both are the notebook page's).
// Recovery and pairing codes live only in the open panel's DOM and variables; closing forgets them.
import { invoke, invokeForSpace, listen, foregroundSpace } from './ipc.js';
import { translate as t } from './i18n.js';
import { syncDotClass, syncDot, spaceDisplayNames } from './spaces.js';
import { copyText } from './toast.js';
import { el, button, field, note } from './pane-dom.js';
import { codesMatch, stateText, shortIds, departedDevices, deviceName, rosterOrder, pairPayload } from './sync-logic.js';
import { qrSvg } from './qr.js';

// The relay server pre-filled in the create and join steps: a setting of this page, empty unless set.
export const DEFAULT_RELAY_KEY = 'quorvel.default-relay';

export function defaultRelayServer() {
  try { return localStorage.getItem(DEFAULT_RELAY_KEY) || ''; } catch (_) { return ''; }
}

const statuses = new Map();
const spaceNames = new Map();
const rosters = new Map(); // space → {ids: [...], removed: Set}
const aliasesBySpace = new Map(); // space → Map(device id → alias), from the last device_identity
let hooks = { refresh: () => {}, openSpaces: null, checkUpdate: null, appVersion: null };
let panel = null;
let knownVersion = null; // the program's version once asked
let changedTimer = 0;
let toastTimer = 0;

// ---- the shared bottom toast ----

export function syncToast(text) {
  let box = document.getElementById('sync-toast');
  if (!box) {
    box = el('div', 'sync-toast');
    box.id = 'sync-toast';
    document.body.append(box);
  }
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 6000);
}

function fromSpace(space, msg) {
  if (space === foregroundSpace()) return msg;
  return t('sync.toastFromSpace', { space: spaceNames.get(space) || t('sync.otherSpace'), msg });
}

// ---- tables kept by the page ----

// From the notebook page's space list: names and seeded statuses.
export function noteSpaces(spaces) {
  const list = Array.isArray(spaces) ? spaces : [];
  for (const [id, name] of spaceDisplayNames(list)) spaceNames.set(id, name);
  for (const s of list) if (s.status) statuses.set(s.id, s.status);
  document.getElementById('space-entry')?.classList.toggle('alert', spaceAlert());
  redrawEntry();
}

export function setSpaceName(space, name) { spaceNames.set(space, name); }

export function spaceAlert() {
  const fg = foregroundSpace();
  for (const [space, s] of statuses) {
    if (space !== fg && s && (s.error || (Array.isArray(s.frozen) && s.frozen.length))) return true;
  }
  return false;
}

function onStatus(space, status) {
  statuses.set(space, status);
  document.getElementById('space-entry')?.classList.toggle('alert', spaceAlert());
  announceDepartures(space, status);
  if (space !== foregroundSpace()) return;
  redrawEntry();
  if (panel && ['home', 'advanced', 'devices'].includes(panel.step)) panel.draw();
}

function announceDepartures(space, status) {
  if (!status || !Array.isArray(status.roster)) {
    rosters.delete(space);
    return;
  }
  const ids = status.roster.map((d) => d.device);
  const known = rosters.get(space);
  if (known) {
    const gone = departedDevices(known.ids, ids, status.device_id, known.removed);
    const shorts = shortIds(known.ids);
    const aliases = aliasesBySpace.get(space) || new Map();
    for (const id of gone) syncToast(fromSpace(space, t('devices.departedToast', { name: deviceName(id, aliases, shorts) })));
  }
  rosters.set(space, { ids, removed: known ? known.removed : new Set() });
}

function redrawEntry() {
  const entry = document.getElementById('sync-entry');
  if (!entry) return;
  const s = statuses.get(foregroundSpace());
  const dot = entry.querySelector('.sync-dot');
  if (dot) dot.className = `sync-dot ${syncDotClass(s)}`;
  entry.title = s && s.configured ? t('sync.entryTitle', { state: stateText(s.state) }) : t('sync.entryTitleOff');
}

// ---- start ----

export function initSync({ refresh, openSpaces, checkUpdate = null, appVersion = null } = {}) {
  const entry = document.getElementById('sync-entry');
  if (!entry) throw new Error('侧栏缺 #sync-entry(notebook.html 漂移?)');
  hooks = { refresh: refresh || (() => {}), openSpaces, checkUpdate, appVersion };
  entry.addEventListener('click', () => openSyncPanel());
  listen('sync-status', ({ payload }) => payload && onStatus(payload.space, payload.status));
  listen('sync-changed', ({ payload }) => {
    if (!payload || payload.space !== foregroundSpace()) return;
    clearTimeout(changedTimer);
    changedTimer = setTimeout(() => hooks.refresh(), 300);
  });
  listen('sync-toast', ({ payload }) => payload && syncToast(fromSpace(payload.space, payload.msg)));
  listen('sync-pair', ({ payload }) => {
    if (!panel || panel.step !== 'pair' || !payload || payload.space !== panel.space) return;
    panel.pairText = { text: String(payload.detail ?? ''), error: payload.phase === 'failed' };
    panel.draw();
    if (payload.phase === 'done') {
      const p = panel;
      setTimeout(() => { if (panel === p && p.step === 'pair') closeSyncPanel(); }, 1800);
    }
  });
  invokeForSpace(foregroundSpace(), 'sync_status').then((s) => onStatus(foregroundSpace(), s)).catch(() => {});
  redrawEntry();
}

// ---- the panel ----

export function syncPanelOpen() { return !!panel; }

export function closeSyncPanel() {
  if (!panel) return;
  panel.overlay.remove();
  document.removeEventListener('keydown', panel.onKey, true);
  panel = null; // the codes, pairing state and device state go with it
}

export function openSyncPanel(step = 'home') {
  if (panel) return;
  const overlay = el('div', 'sync-overlay');
  overlay.id = 'sync-overlay';
  const body = el('div', 'sync-body');
  const box = el('div', 'sync-panel', null, el('h2', 'sync-title', t('sync.panelTitle')), body);
  box.id = 'sync-panel';
  overlay.append(box);
  const p = {
    space: foregroundSpace(), step, overlay, body, recovery: null, pairCode: null, pairText: null,
    createdCode: null, devices: null, aliases: new Map(), error: '',
    draw: () => drawStep(p),
    onKey: (e) => { if (e.key === 'Escape' && p.step !== 'ceremony') { e.preventDefault(); closeSyncPanel(); } },
  };
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay && p.step !== 'ceremony') closeSyncPanel(); });
  document.addEventListener('keydown', p.onKey, true);
  panel = p;
  document.body.append(overlay);
  go(p, step);
}

function go(p, step) {
  p.step = step;
  p.error = '';
  if (step === 'pair') startPair(p);
  if (step === 'devices') startDevices(p);
  p.draw();
}

const STEPS = {
  home: homeStep, create: createStep, join: joinStep, ceremony: ceremonyStep, pair: pairStep,
  recovery: recoveryStep, server: serverStep, advanced: advancedStep, devices: devicesStep,
};

// Statuses arrive often and redraw the open step. A redraw that would show the same thing keeps the
// nodes on screen: replacing a button between a press and its release swallows the click.
function drawStep(p) {
  if (panel !== p) return;
  const next = STEPS[p.step](p, statuses.get(p.space) || {}).filter(Boolean);
  const same = p.body.dataset.step === p.step && next.length === p.body.children.length
    && next.every((node, i) => node.isEqualNode(p.body.children[i]));
  if (!same) p.body.replaceChildren(...next);
  p.body.dataset.step = p.step;
}

const back = (p, to = 'home') => button(t('sync.back'), () => go(p, to));
// A code in large type; a line may break only after one of its hyphens, never inside a group.
function bigCode(text, id) {
  const c = el('div', 'pane-code sync-code');
  c.id = id;
  String(text).split(/(?<=-)/).forEach((part, i) => {
    if (i) c.append(document.createElement('wbr'));
    c.append(part);
  });
  return c;
}

function homeStep(p, s) {
  const out = [];
  if (!s.configured) {
    if (s.error) out.push(note(String(s.error), 'err'));
    out.push(note(t('sync.homeIntro')), button(t('sync.createAccount'), () => go(p, 'create'), 'pane-btn primary'));
    if (p.space === 'main') out.push(button(t('sync.joinWithCode'), () => go(p, 'join')));
    else out.push(note(t('sync.nonMainHint')));
  } else {
    const line = el('div', 'sync-state', null, syncDot(s), el('span', '', stateText(s.state)));
    if (s.state === 'online') line.append(el('span', '', t('sync.peersOnline', { n: s.peers_online ?? 0 })));
    out.push(line);
    if (s.skew) out.push(note(t('sync.skewWarn'), 'warn'));
    if (s.clock_skew) out.push(note(t('sync.clockSkewWarn'), 'warn'));
    if (Array.isArray(s.frozen) && s.frozen.length) out.push(note(t('sync.frozenWarn'), 'err'));
    if (s.error) out.push(note(String(s.error), 'err'));
    out.push(el('div', 'pane-actions', null,
      button(t('sync.addDevice'), () => go(p, 'pair'), 'pane-btn primary'),
      button(t('devices.entry'), () => go(p, 'devices')),
      button(t('sync.viewRecovery'), () => go(p, 'recovery')),
      button(t('sync.advanced'), () => go(p, 'advanced'))));
  }
  if (spaceNames.size <= 1) {
    out.push(button(t('shell.spacesEntry'), () => {
      if (!hooks.openSpaces) throw new Error('同步面板没接空间入口(initSync 漏传 openSpaces?)');
      closeSyncPanel();
      hooks.openSpaces();
    }));
  }
  const version = el('span', 'sync-version', knownVersion ? t('sync.versionCurrent', { v: knownVersion }) : t('sync.versionLoading'));
  if (!knownVersion && hooks.appVersion) {
    Promise.resolve(hooks.appVersion()).then((v) => {
      knownVersion = v;
      version.textContent = t('sync.versionCurrent', { v });
    }, () => {});
  }
  out.push(el('div', 'sync-update', null, button(t('sync.checkUpdate'), () => hooks.checkUpdate && hooks.checkUpdate()), version));
  out.push(button(t('sync.close'), closeSyncPanel));
  return out;
}

// A step whose button disables itself while its call runs and shows the native refusal unchanged.
function callStep(p, fields, label, run) {
  const msg = el('div', 'sync-error');
  if (p.error) msg.append(note(p.error, 'err'));
  const goBtn = button(label, async () => {
    goBtn.disabled = true;
    msg.replaceChildren();
    try {
      await run(fields.map((f) => f.value.trim()));
    } catch (e) {
      if (panel !== p) return;
      goBtn.disabled = false;
      msg.replaceChildren(note(String(e), 'err'));
    }
  }, 'pane-btn primary');
  goBtn.dataset.act = 'go';
  return [...fields, msg, el('div', 'pane-actions', null, goBtn, back(p))];
}

function createStep(p) {
  const server = field(t('sync.serverPlaceholder'), defaultRelayServer());
  server.id = 'sync-server';
  return [note(t('sync.createIntro')), ...callStep(p, [server], t('sync.createGo'), async ([serverUrl]) => {
    const code = await invokeForSpace(p.space, 'sync_create_account', { serverUrl });
    if (panel !== p) return;
    p.createdCode = String(code);
    go(p, 'ceremony');
  })];
}

function ceremonyStep(p) {
  const input = field(t('sync.ceremonyConfirmPh'));
  input.id = 'sync-ceremony-input';
  const msg = el('div', 'sync-error');
  const confirm = button(t('sync.ceremonyConfirm'), () => {
    if (!codesMatch(input.value, p.createdCode)) {
      msg.replaceChildren(note(t('sync.ceremonyMismatch'), 'err'));
      return;
    }
    syncToast(t('sync.ceremonyDoneCreate'));
    closeSyncPanel();
  }, 'pane-btn primary');
  confirm.dataset.act = 'ceremony-confirm';
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); confirm.click(); } });
  return [note(t('sync.ceremonyIntro')), bigCode(p.createdCode, 'sync-recovery-code'), note(t('sync.ceremonyWarn'), 'warn'),
    input, msg, confirm];
}

function joinStep(p) {
  const server = field(t('sync.serverPlaceholder'), defaultRelayServer());
  server.id = 'sync-server';
  const code = field(t('sync.pairCodePh'));
  code.id = 'sync-pair-code';
  return [note(t('sync.joinIntro')), ...callStep(p, [server, code], t('sync.joinGo'), async ([serverUrl, c]) => {
    await invoke('sync_pair_join', { spaceId: 'main', serverUrl, code: c });
    if (panel !== p) return;
    syncToast(t('sync.joinedToast'));
    closeSyncPanel();
  })];
}

function startPair(p) {
  p.pairCode = null;
  p.pairText = { text: t('sync.pairRequesting'), error: false };
  invokeForSpace(p.space, 'sync_pair_start').then((code) => {
    if (panel !== p || p.step !== 'pair') return;
    p.pairCode = String(code);
    p.pairText = { text: t('sync.pairInstructions'), error: false };
    p.draw();
  }, (e) => {
    if (panel !== p || p.step !== 'pair') return;
    p.pairText = { text: String(e), error: true };
    p.draw();
  });
}

function pairStep(p, s) {
  const out = [note(p.pairText.text, p.pairText.error ? 'err' : '')];
  out[0].id = 'sync-pair-text';
  if (p.pairCode) {
    if (s.server_url) out.push(note(t('sync.serverKv', { url: s.server_url })));
    out.push(bigCode(p.pairCode, 'sync-pair-shown'));
    if (s.server_url) {
      const pic = el('div', 'sync-qr');
      pic.id = 'sync-qr';
      pic.innerHTML = qrSvg(pairPayload(s.server_url, p.pairCode), 220); // our own markup, no outside text
      out.push(pic);
    }
  }
  if (p.pairText.error && p.pairText.text.includes('同步席位已满')) out.push(button(t('devices.entry'), () => go(p, 'devices')));
  out.push(button(t('sync.close'), closeSyncPanel));
  return out;
}

function recoveryStep(p) {
  if (!p.recovery) {
    const show = button(t('sync.showRecovery'), () => {
      show.disabled = true;
      invokeForSpace(p.space, 'sync_recovery_code').then((code) => {
        if (panel !== p) return;
        p.recovery = String(code);
        p.draw();
      }, (e) => { show.disabled = false; syncToast(String(e)); });
    }, 'pane-btn primary');
    return [note(t('sync.recoveryIntro')), el('div', 'pane-actions', null, show, back(p))];
  }
  return [bigCode(p.recovery, 'sync-recovery-code'), note(t('sync.recoveryWarn'), 'warn'),
    button(t('sync.hideRecovery'), () => { p.recovery = null; go(p, 'home'); })];
}

function serverStep(p, s) {
  const server = field(t('sync.serverPlaceholder'), s.server_url || '');
  server.id = 'sync-server';
  return [note(t('sync.serverIntro')), ...callStep(p, [server], t('sync.save'), async ([serverUrl]) => {
    await invokeForSpace(p.space, 'sync_set_server', { serverUrl });
    if (panel === p) go(p, 'advanced');
  })];
}

function advancedStep(p, s) {
  const out = [];
  if (s.configured) {
    out.push(note(t('sync.serverKv', { url: s.server_url || '' })), button(t('sync.changeServer'), () => go(p, 'server')));
  }
  out.push(back(p));
  return out;
}

// ---- devices ----

function startDevices(p) {
  p.devices = { refreshing: true, error: '', confirm: null, calling: false, expanded: new Set() };
  const d = p.devices;
  invoke('sync_roster_refresh', { spaceId: p.space }).then(() => {}, (e) => { d.error = String(e); })
    .finally(() => { d.refreshing = false; if (panel === p && p.devices === d) p.draw(); });
  invokeForSpace(p.space, 'device_identity').then((ident) => {
    if (panel !== p) return;
    p.aliases = new Map((ident.devices || []).filter((x) => x.alias).map((x) => [x.device_id, x.alias]));
    aliasesBySpace.set(p.space, p.aliases);
    p.draw();
  }, () => {});
}

function refreshButton(p) {
  const d = p.devices;
  const b = button(d.refreshing ? t('devices.refreshing') : t('devices.refresh'), () => {
    go(p, 'devices');
  });
  b.disabled = d.refreshing;
  b.dataset.act = 'roster-refresh';
  return b;
}

function devicesStep(p, s) {
  const d = p.devices;
  const out = [el('h3', 'pane-title', t('devices.entry'))];
  const tail = () => [d.error ? note(d.error, 'err') : null, el('div', 'pane-actions', null, refreshButton(p), back(p))];
  if (!Array.isArray(s.roster)) {
    out.push(note(d.refreshing ? t('devices.loading') : t('devices.unavailable')), ...tail());
    return out;
  }
  const admins = s.roster.filter((x) => x.admin).length;
  if (admins === 0) out.push(note(t('devices.noAdmin'), 'warn'));
  else if (admins === 1 && s.roster.length >= 2) out.push(note(t('devices.oneAdminHint'), 'warn'));
  const shorts = shortIds(s.roster.map((x) => x.device));
  const iAmAdmin = s.roster.some((x) => x.device === s.device_id && x.admin);
  const list = el('div', 'sync-devices');
  list.id = 'sync-devices';
  for (const dev of rosterOrder(s.roster, s.device_id)) {
    list.append(deviceRow(p, s, dev, shorts, admins > 0, iAmAdmin));
  }
  out.push(list, ...tail());
  return out;
}

function deviceRow(p, s, dev, shorts, actionsOn, iAmAdmin) {
  const d = p.devices;
  const mine = dev.device === s.device_id;
  const name = deviceName(dev.device, p.aliases, shorts);
  const head = el('div', 'sync-device-head', null, el('span', 'sync-device-name', name),
    mine ? el('span', 'chip', t('devices.badgeThis')) : null, dev.admin ? el('span', 'chip', t('devices.badgeAdmin')) : null);
  const open = d.expanded.has(dev.device);
  const idBtn = button(open ? dev.device : `${shorts.get(dev.device)}…`, () => {
    if (open) d.expanded.delete(dev.device); else d.expanded.add(dev.device);
    p.draw();
  }, 'sync-device-id');
  idBtn.title = open ? t('devices.idCollapse') : t('devices.idExpand');
  const idLine = el('div', 'sync-device-idline', null, idBtn);
  if (open) {
    idLine.append(button(t('devices.copyId'), () => copyText(dev.device)
      .then(() => syncToast(t('devices.idCopied')), () => syncToast(t('devices.copyFailed')))));
  }
  const r = el('div', 'sync-device', null, head, idLine);
  r.dataset.device = dev.device;
  if (!actionsOn) return r;
  const acts = el('div', 'pane-actions');
  const ask = (label, action) => {
    const b = button(t(label), () => {
      d.confirm = { device: dev.device, action };
      p.draw();
      // A confirmation opened on a lower row would start below the panel's fold.
      p.body.querySelector('.sync-confirm')?.scrollIntoView({ block: 'nearest' });
    });
    b.dataset.act = action;
    return b;
  };
  if (mine) acts.append(ask('devices.leave', 'Leave'));
  else if (iAmAdmin) {
    acts.append(dev.admin ? ask('devices.revokeAdmin', 'RevokeAdmin') : ask('devices.grantAdmin', 'GrantAdmin'),
      ask('devices.remove', 'Remove'));
  }
  r.append(acts);
  if (d.confirm && d.confirm.device === dev.device) r.append(confirmBox(p, dev, name));
  return r;
}

const CONFIRM = {
  // Leaving speaks of this device, not by name: its texts have no {name}.
  Leave: { q: 'devices.leaveQ', lines: ['devices.leaveL1', 'devices.leaveL2', 'devices.leaveL3'], yes: 'devices.leaveYes', done: 'devices.leftToast', unnamed: true },
  Remove: { q: 'devices.removeQ', lines: ['devices.removeL1', 'devices.removeL2', 'devices.removeL3', 'devices.removeL4'], yes: 'devices.removeYes', done: 'devices.removedToast' },
  GrantAdmin: { q: 'devices.grantQ', lines: ['devices.grantL1'], yes: 'devices.ok', done: 'devices.grantedToast' },
  RevokeAdmin: { q: 'devices.revokeQ', lines: ['devices.revokeL1'], yes: 'devices.ok', done: 'devices.revokedToast' },
};

function confirmBox(p, dev, name) {
  const d = p.devices;
  const c = CONFIRM[d.confirm.action];
  const named = c.unnamed ? {} : { name };
  const yes = button(t(c.yes), async () => {
    if (d.calling) return;
    d.calling = true;
    p.draw();
    // Leaving is the action Remove on this device itself.
    const action = d.confirm.action === 'Leave' ? 'Remove' : d.confirm.action;
    // Marked before the call: the roster without the device may reach the page before the answer does.
    const removed = rosters.get(p.space)?.removed;
    const marked = action === 'Remove' && removed && !removed.has(dev.device);
    if (marked) removed.add(dev.device);
    try {
      await invoke('sync_device_admin', { spaceId: p.space, deviceId: dev.device, action });
      d.confirm = null;
      d.error = '';
      syncToast(t(c.done, named));
    } catch (e) {
      if (marked) removed.delete(dev.device);
      d.error = String(e);
    } finally {
      d.calling = false;
      if (panel === p) p.draw();
    }
  }, 'pane-btn primary');
  yes.dataset.act = 'confirm-yes';
  const no = button(t('devices.cancel'), () => { d.confirm = null; p.draw(); });
  yes.disabled = no.disabled = d.calling;
  return el('div', 'sync-confirm', null, el('div', 'pane-row-name', t(c.q, named)), el('code', '', dev.device),
    el('ul', '', null, ...c.lines.map((k) => el('li', '', t(k)))), el('div', 'pane-actions', null, yes, no));
}
