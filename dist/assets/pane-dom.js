// Small DOM builders shared by the sync panel and the backup pane.

// An element with a class and a text; further children appended in order (null ones skipped).
export function el(tag, className = '', text = null, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== null && text !== undefined) node.textContent = text;
  for (const c of children) if (c) node.append(c);
  return node;
}

export function button(text, onClick, className = 'pane-btn') {
  const b = el('button', className, text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

export function field(placeholder, value = '', className = 'pane-field') {
  const input = el('input', className);
  input.type = 'text';
  input.placeholder = placeholder;
  input.value = value;
  input.spellcheck = false;
  input.autocomplete = 'off';
  return input;
}

// A settings row: its name (and description) on the left, controls on the right.
export function row(name, desc, ...controls) {
  return el('div', 'pane-row',
    null,
    el('div', 'pane-row-text', null, el('div', 'pane-row-name', name), desc ? el('div', 'pane-row-desc', desc) : null),
    el('div', 'pane-row-ctl', null, ...controls));
}

// A message line: kind "" (plain), "ok", "warn" or "err".
export function note(text, kind = '') {
  return el('div', `pane-note ${kind}`.trim(), text);
}
