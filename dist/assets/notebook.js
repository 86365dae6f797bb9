// The notebook window. Until its views land it starts the shared foundation (language, theme,
// the remembered foreground space), lists the notes of the foreground space and shows the last
// event it received.
import {
  invoke, invokeInSpace, listen, applyStaticI18n, initLanguage, initThemeMode, restoreLastSpace,
  adoptForegroundSpace, foregroundSpace, onForegroundChange, listSpaces, spaceDisplayNames,
} from './theme-mode.js';

const result = document.getElementById('call-result');

async function showSpace() {
  let spaces = [];
  try { spaces = await listSpaces(); } catch (_) { /* names come later */ }
  const names = spaceDisplayNames(Array.isArray(spaces) ? spaces : []);
  document.getElementById('nb-space').textContent = names.get(foregroundSpace()) || foregroundSpace();
  invokeInSpace('list_ideas')
    .then((value) => { result.textContent = JSON.stringify(value); })
    .catch((text) => { result.textContent = String(text); });
}

initThemeMode();
initLanguage();
applyStaticI18n(document);
listen('space-foreground', ({ payload }) => adoptForegroundSpace(payload));
onForegroundChange(showSpace);
for (const name of ['space-foreground', 'lang-changed', 'theme-mode-changed', 'deep-link-open', 'open-settings']) {
  listen(name, ({ event, payload }) => {
    document.getElementById('last-event').textContent = `${event} ${JSON.stringify(payload)}`;
  });
}
invoke('get_foreground_space').then(adoptForegroundSpace).catch(() => {})
  .then(restoreLastSpace).finally(showSpace);
document.documentElement.dataset.ready = '1';
