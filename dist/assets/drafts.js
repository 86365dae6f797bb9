// Drafts of the compose boxes in local storage, as JSON {text, space}; both windows share them.
// Storage errors never stop a view: they lose at most a draft.

function store() { return globalThis.localStorage; }

export function saveDraft(key, { text, space = null }) {
  try {
    if (!text) store().removeItem(key);
    else store().setItem(key, JSON.stringify({ text, space }));
  } catch (_) { /* a lost draft is the worst case */ }
}

// {text, space} (text "" and space null where the JSON lacks them), or null when absent or
// unreadable.
export function loadDraft(key) {
  try {
    const raw = store().getItem(key);
    if (raw == null) return null;
    const v = JSON.parse(raw);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
    return { text: typeof v.text === 'string' ? v.text : '', space: typeof v.space === 'string' ? v.space : null };
  } catch (_) {
    return null;
  }
}

export function clearDraft(key) {
  try { store().removeItem(key); } catch (_) { /* ignored */ }
}
