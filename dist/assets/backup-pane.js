// The backup and restore pane of the settings panel, and the page's automatic-backup banner.
//
// mountBackupPane(container) builds the pane and loads "backup_status"; the returned handle's
// close() must be called when the settings panel closes: an unfinished setup (the backup code on
// screen) is then cancelled natively, so closing never leaves a half-made backup key behind.
// The backup code and the restore code live only in the DOM of the open pane.
import { invoke, listen } from './ipc.js';
import { translate as t } from './i18n.js';
import { el, button, field, row, note } from './pane-dom.js';
import { formatSize, formatFileTime, formatLocalTime, everyText, reportLines } from './backup-logic.js';

let setupPending = false;

export function backupSetupPending() { return setupPending; }

// Cancels a setup whose ceremony is on screen; safe to call at any time.
export function cancelPendingSetup() {
  if (!setupPending) return Promise.resolve();
  setupPending = false;
  return invoke('backup_cancel_setup').catch((e) => console.warn('backup_cancel_setup failed'));
}

export function mountBackupPane(container) {
  const pane = el('section', 'backup-pane');
  pane.id = 'backup-pane';
  const status = el('div', 'backup-status');
  const restore = restoreSection();
  pane.append(el('h3', 'pane-title', t('backup.title')), el('p', 'pane-sub', t('backup.sub')), status, restore,
    note(t('backup.footSecrets'), 'warn'), note(t('backup.footUninstall'), 'warn'));
  container.append(pane);
  let closed = false;

  async function load(extra = null) {
    try {
      const s = await invoke('backup_status');
      if (!closed) drawStatus(s, extra);
    } catch (e) {
      if (!closed) status.replaceChildren(note(String(e), 'err'));
    }
  }

  function drawStatus(s, extra) {
    status.replaceChildren();
    if (s.problem) {
      status.append(note(`${t('backup.problemLead')}${s.problem}`, 'err'), note(t('backup.problemHint'), 'warn'));
      return;
    }
    if (s.blocked) {
      status.append(blockedRow(s.blocked));
    } else if (!s.configured) {
      status.append(setupRow());
    } else {
      status.append(dirRow(s.dir), runRow(), fileList(), autoSection());
    }
    if (extra) status.append(note(extra, 'ok'));
  }

  function blockedRow(text) {
    const msg = el('div');
    const retry = button(t('backup.retryCleanup'), async () => {
      retry.disabled = true;
      retry.textContent = t('backup.cleaning');
      try {
        const s = await invoke('backup_retry_cleanup');
        drawStatus(s, s.blocked ? null : t('backup.cleanNowOk'));
      } catch (e) {
        retry.disabled = false;
        retry.textContent = t('backup.retryCleanup');
        msg.replaceChildren(note(String(e), 'err'));
      }
    });
    retry.dataset.act = 'retry-cleanup';
    return el('div', 'backup-blocked', null, note(String(text), 'err'), row(t('backup.title'), null, retry), msg);
  }

  function setupRow() {
    const msg = el('div');
    const go = button(t('backup.setUp'), async () => {
      go.disabled = true;
      try {
        const code = await invoke('backup_begin_setup', { dir: null });
        if (closed) { setupPending = true; cancelPendingSetup(); return; }
        setupPending = true;
        status.replaceChildren(ceremony(code));
      } catch (e) {
        go.disabled = false;
        msg.replaceChildren(note(String(e), 'err'));
      }
    });
    go.dataset.act = 'setup';
    return el('div', '', null, row(t('backup.title'), t('backup.notSet'), go), msg);
  }

  function ceremony(code) {
    const msg = el('div');
    const input = field(t('backup.ceremonyConfirmPh'));
    input.id = 'backup-ceremony-input';
    const confirm = button(t('backup.ceremonyConfirm'), async () => {
      confirm.disabled = true;
      try {
        await invoke('backup_confirm_setup', { code: input.value });
        setupPending = false;
        await load(t('backup.ceremonyDone'));
      } catch (e) {
        confirm.disabled = false;
        msg.replaceChildren(note(String(e), 'err'));
      }
    }, 'pane-btn primary');
    confirm.dataset.act = 'ceremony-confirm';
    const cancel = button(t('backup.ceremonyCancel'), async () => {
      await cancelPendingSetup();
      await load();
    });
    cancel.dataset.act = 'ceremony-cancel';
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); confirm.click(); }
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); input.value = ''; }
    });
    const big = el('div', 'pane-code', code);
    big.id = 'backup-code';
    return el('div', 'backup-ceremony', null, note(t('backup.ceremonyIntro')), big, note(t('backup.ceremonyWarn'), 'warn'),
      input, el('div', 'pane-actions', null, confirm, cancel), msg);
  }

  function dirRow(dir) {
    const msg = el('div');
    const input = field(t('backup.dirPh'), dir || '');
    input.id = 'backup-dir';
    let stored = dir || '';
    const save = button(t('sync.save'), async () => {
      try {
        const answer = await invoke('backup_set_dir', { dir: input.value });
        stored = answer.dir;
        input.value = stored;
        msg.replaceChildren(note(t('backup.dirSaved'), 'ok'));
      } catch (e) {
        input.value = stored;
        msg.replaceChildren(note(String(e), 'err'));
      }
    });
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); save.click(); } });
    const open = button(t('backup.openDir'), () => invoke('backup_open_dir')
      .catch((e) => msg.replaceChildren(note(String(e), 'err'))));
    return el('div', '', null, row(t('backup.dirName'), null, input, save, open), msg);
  }

  function runRow() {
    const out = el('div', 'backup-report');
    out.id = 'backup-report';
    const go = button(t('backup.runNow'), async () => {
      go.disabled = true;
      out.replaceChildren(note(t('backup.running')));
      try {
        const report = await invoke('backup_run');
        out.replaceChildren(...reportLines(report).map((l) => note(l.text, l.kind)));
        if (report.blocked) out.append(blockedRow(report.blocked));
        refreshList();
      } catch (e) {
        out.replaceChildren(note(String(e), 'err'));
      } finally {
        go.disabled = false;
      }
    }, 'pane-btn primary');
    go.dataset.act = 'run';
    return el('div', '', null, row(t('backup.runName'), t('backup.runDesc'), go), out);
  }

  let refreshList = () => {};

  function fileList() {
    const list = el('div', 'backup-files');
    list.id = 'backup-files';
    refreshList = async () => {
      list.replaceChildren(note(t('common.loading')));
      try {
        const files = await invoke('backup_list');
        list.replaceChildren(...(files.length ? files.map(fileRow) : [note(t('backup.listEmpty'))]));
      } catch (e) {
        list.replaceChildren(note(String(e), 'err'));
      }
    };
    refreshList();
    return el('div', '', null, row(t('backup.listName'), t('backup.listDesc'), button(t('backup.listReload'), () => refreshList())), list);
  }

  function fileRow(f) {
    const state = note(t('backup.listUnverified'));
    const verify = button(t('backup.listVerify'), async () => {
      verify.disabled = true;
      state.className = 'pane-note';
      state.textContent = t('backup.listVerifying');
      try {
        const v = await invoke('backup_verify', { path: f.path });
        state.className = 'pane-note ok';
        state.textContent = t('backup.listOk', { space: v.space_name || v.space_id, size: formatSize(v.plain_bytes) });
      } catch (e) {
        state.className = 'pane-note err';
        state.textContent = String(e);
      } finally {
        verify.disabled = false;
      }
    });
    verify.dataset.act = 'verify';
    const meta = f.modified_ms != null ? `${formatSize(f.bytes)} · ${formatFileTime(f.modified_ms)}` : formatSize(f.bytes);
    const r = el('div', 'backup-file', null,
      el('div', 'pane-row-text', null, el('div', 'pane-row-name', f.file_name), el('div', 'pane-row-desc', meta), state), verify);
    r.dataset.path = f.path;
    return r;
  }

  function autoSection() {
    const box = el('div', 'backup-auto');
    box.id = 'backup-auto';
    const draw = (a, error = null) => {
      box.replaceChildren();
      if (a.problem) {
        const reset = button(t('backup.autoReset'), () => invoke('backup_reset_auto').then((x) => draw(x), (e) => draw(a, e)));
        box.append(note(String(a.problem), 'err'), row(t('backup.autoName'), null, reset), note(t('backup.autoResetHint')));
      } else {
        const toggle = button(a.enabled ? t('backup.autoOff') : t('backup.autoOn'),
          () => invoke('backup_set_auto', { enabled: !a.enabled }).then((x) => draw(x), (e) => draw(a, e)));
        toggle.dataset.act = 'auto-toggle';
        box.append(row(t('backup.autoName'), a.enabled ? t('backup.autoStateOn') : t('backup.autoStateOff'), toggle),
          note(t('backup.autoDesc', { every: everyText(a.every_minutes), keep: a.keep })), note(t('backup.autoManualSafe')));
        if (a.last_success_at != null || a.last_result) {
          box.append(note(t('backup.autoLast', {
            when: a.last_success_at != null ? formatLocalTime(a.last_success_at) : '—', what: a.last_result || '',
          })));
        }
        if (a.pending_notice) box.append(note(String(a.pending_notice), 'err'));
        fileLines(box, a.released, 'backup.releasedLead');
        fileLines(box, a.retry, 'backup.retryLead');
      }
      if (error) box.append(note(String(error), 'err'));
    };
    box.append(note(t('common.loading')));
    invoke('backup_auto_status').then((a) => draw(a), (e) => box.replaceChildren(note(String(e), 'err')));
    return box;
  }

  function fileLines(box, files, lead) {
    if (!Array.isArray(files) || !files.length) return;
    box.append(note(t(lead, { n: files.length }), 'warn'), ...files.map((f) => note(`${f.path} —— ${f.why}`)));
  }

  function restoreSection() {
    const form = el('div', 'backup-restore-form');
    form.hidden = true;
    const file = field(t('backup.restoreFilePh'));
    file.id = 'restore-file';
    const code = field(t('backup.restoreCodePh'));
    code.id = 'restore-code';
    const msg = el('div', 'backup-restore-msg');
    msg.id = 'restore-msg';
    const go = button(t('backup.restoreGo'), async () => {
      if (!file.value.trim()) { msg.replaceChildren(note(t('backup.restoreNeedFile'), 'err')); return; }
      if (!code.value.trim()) { msg.replaceChildren(note(t('backup.restoreNeedCode'), 'err')); return; }
      go.disabled = true;
      msg.replaceChildren(note(t('backup.restoreRunning')));
      try {
        const r = await invoke('backup_restore', { file: file.value, code: code.value });
        const lines = [r.integrated
          ? note(t('backup.restoreDone', { space: r.source_space_name || t('backup.restoreDoneUnnamed'), when: formatLocalTime(r.created_at) }), 'ok')
          : note(t('backup.restoreOnDisk'), 'warn')];
        for (const w of r.warnings || []) lines.push(note(String(w), 'warn'));
        msg.replaceChildren(...lines);
        code.value = '';
      } catch (e) {
        msg.replaceChildren(note(String(e), 'err'));
      } finally {
        go.disabled = false;
      }
    }, 'pane-btn primary');
    go.dataset.act = 'restore-go';
    form.append(file, code, note(t('backup.restoreLead1')), note(t('backup.restoreLead2')), note(t('backup.restoreLead3')),
      note(t('backup.restoreLead4'), 'warn'), note(t('backup.restoreCodeHint')), go, msg);
    const toggle = button(t('backup.restoreOpen'), () => {
      form.hidden = !form.hidden;
      toggle.textContent = form.hidden ? t('backup.restoreOpen') : t('backup.restoreClose');
    });
    toggle.dataset.act = 'restore-toggle';
    return el('div', 'backup-restore', null, row(t('backup.restoreName'), t('backup.restoreDesc'), toggle), form);
  }

  load();
  return {
    element: pane,
    close() {
      closed = true;
      pane.remove();
      return cancelPendingSetup();
    },
  };
}

// ---- automatic-backup notices (started once per page) ----

const shownReasons = new Set();

export function showAutoBackupNotice(reason, text) {
  if (shownReasons.has(reason)) return;
  shownReasons.add(reason);
  document.getElementById('backup-banner')?.remove();
  const banner = el('div', 'backup-banner', null, el('strong', '', t('backup.autoBannerLead')), el('span', '', String(text)));
  banner.id = 'backup-banner';
  banner.append(button(t('backup.autoBannerClose'), () => banner.remove()));
  document.body.append(banner);
}

export function initBackupNotices() {
  listen('backup://auto', ({ payload }) => payload && showAutoBackupNotice(payload.reason, payload.text));
  invoke('backup_auto_status').then((a) => {
    if (a && a.pending_notice) showAutoBackupNotice(`pending:${a.pending_notice}`, a.pending_notice);
  }).catch(() => {});
}
