// What a key press means to the hotkey recorder, without a page: an accelerator text, or why not.

const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight',
  'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight', 'CapsLock']);

const NAMED = new Set(['Space', 'Enter', 'Tab', 'Backquote', 'Minus', 'Equal', 'BracketLeft', 'BracketRight',
  'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash']);

const ARROWS = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' };

// The key's name from its physical code, or null when the recorder does not take it.
export function keyName(code) {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  if (ARROWS[code]) return ARROWS[code];
  return NAMED.has(code) ? code : null;
}

// {kind: "wait"} for a lone modifier, {kind: "needModifier"}, {kind: "unsupported"} or
// {kind: "accel", accel}. `mac` names the Meta key "Cmd", elsewhere "Super".
export function readPress(e, mac = false) {
  if (MODIFIER_CODES.has(e.code)) return { kind: 'wait' };
  const mods = [];
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.metaKey) mods.push(mac ? 'Cmd' : 'Super');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (!mods.length) return { kind: 'needModifier' };
  const key = keyName(e.code);
  if (!key) return { kind: 'unsupported' };
  return { kind: 'accel', accel: [...mods, key].join('+') };
}
