// What both minimal pages do until the real pages land: call one native command and show its
// answer, and show the last event received.
import { invoke, listen } from './theme-mode.js';

export function startPage(command) {
  const result = document.getElementById('call-result');
  invoke(command, { spaceId: 'main' })
    .then((value) => { result.textContent = JSON.stringify(value); })
    .catch((text) => { result.textContent = String(text); });
  for (const name of ['space-foreground', 'lang-changed', 'theme-mode-changed', 'deep-link-open', 'open-settings']) {
    listen(name, ({ event, payload }) => {
      document.getElementById('last-event').textContent = `${event} ${JSON.stringify(payload)}`;
    });
  }
}
