// The host page of the sync panel and the backup pane: the sync entry opens the sync panel, the
// settings entry opens an overlay holding the backup pane (closed by Escape or the backdrop, which
// cancels an unfinished backup setup), and the automatic-backup notices start.
import { invoke, applyStaticI18n, initLanguage, initThemeMode, adoptForegroundSpace, listSpaces } from './theme-mode.js';
import { initSync, noteSpaces } from './sync-panel.js';
import { mountBackupPane, initBackupNotices } from './backup-pane.js';
import { el } from './pane-dom.js';

let open = null;

export function openBackup() {
  if (open) return open.pane;
  const box = el('div', 'panes-panel');
  const overlay = el('div', 'panes-overlay', null, box);
  overlay.id = 'settings-overlay';
  document.body.append(overlay);
  const pane = mountBackupPane(box);
  const onKey = (e) => { if (e.key === 'Escape') closeBackup(); };
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) closeBackup(); });
  document.addEventListener('keydown', onKey);
  open = { pane, overlay, onKey };
  return pane;
}

export function closeBackup() {
  if (!open) return Promise.resolve();
  const { pane, overlay, onKey } = open;
  open = null;
  document.removeEventListener('keydown', onKey);
  overlay.remove();
  return pane.close();
}

initThemeMode();
initLanguage();
applyStaticI18n(document);
invoke('get_foreground_space').then(adoptForegroundSpace).catch(() => {});
listSpaces().then(noteSpaces).catch(() => {});
initSync({ refresh: () => {}, openSpaces: () => {} });
initBackupNotices();
document.getElementById('settings-entry').addEventListener('click', openBackup);
document.documentElement.dataset.ready = '1';
