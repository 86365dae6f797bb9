// The capture slip's rules that need no page: slash commands, the window height, the entry's
// chips as stored, the text left after a save.

export const WIN_W = 560;
export const MIN_H = 110;
export const MAX_H = 460;
export const MARGIN = 42; // the body's vertical padding

export const COMMANDS = [
  { id: 'space', label: 'capture.cmdSpaceLabel', hint: 'capture.cmdSpaceHint', arg: false },
  { id: 'task', label: 'capture.cmdTaskLabel', hint: 'capture.cmdTaskHint', arg: false },
  { id: 'tag', label: 'capture.cmdTagLabel', hint: 'capture.cmdTagHint', arg: true },
];

const LINE = /^\/([A-Za-z]+)(?:[ \t]|$)/;

// The command word of the first line ("/ta foo" → "ta"), or null when it is no command line.
export function commandWord(text) {
  const first = text.split('\n', 1)[0];
  const m = LINE.exec(first);
  return m ? m[1].toLowerCase() : null;
}

export function matchingCommands(word, { spaces = 0 } = {}) {
  return COMMANDS.filter((c) => c.id.startsWith(word) && (c.id !== 'space' || spaces >= 2));
}

// Runs `cmd` on the text: the slash, the word and the blanks after it leave the first line; a
// command with an argument takes the rest of the line (trimmed) and removes the whole line.
export function applyCommand(text, cmd) {
  const nl = text.indexOf('\n');
  const first = nl < 0 ? text : text.slice(0, nl);
  const others = nl < 0 ? null : text.slice(nl + 1);
  const rest = first.replace(/^\/[A-Za-z]+[ \t]*/, '');
  if (cmd.arg) return { text: others === null ? '' : others, arg: rest.trim() };
  return { text: others === null ? rest : `${rest}\n${others}`, arg: null };
}

// The text area's height and the window's height for a slip whose other parts take `rest` pixels
// and whose text wants `content` pixels.
export function fitHeights(rest, content) {
  const room = MAX_H - MARGIN;
  let area = content;
  let scroll = false;
  if (rest + content > room) {
    area = Math.max(0, room - rest);
    scroll = true;
  }
  const win = Math.max(MIN_H, Math.min(MAX_H, Math.ceil(rest + area + MARGIN)));
  return { area, scroll, win };
}

// The preview's window size for a picture (unknown sizes are null).
export function previewSize(picW, picH, monitor) {
  const maxW = monitor ? Math.floor(monitor.width * 0.92) : 1280;
  const maxH = monitor ? Math.floor(monitor.height * 0.92) : 880;
  const w = picW ? picW + 56 : 600;
  const h = picH ? picH + 56 : 400;
  return { width: Math.max(420, Math.min(maxW, w)), height: Math.max(320, Math.min(maxH, h)) };
}

export const MODS_KEY = 'quorvel.capture-mods';

export function parseMods(raw) {
  try {
    const v = JSON.parse(raw);
    const mode = v && v.mode === 'task' ? 'task' : 'idea';
    const tags = Array.isArray(v && v.tags) ? v.tags.filter((x) => typeof x === 'string' && x) : [];
    return { mode, tags: [...new Set(tags)] };
  } catch (_) {
    return { mode: 'idea', tags: [] };
  }
}

// null when nothing needs storing (note mode without tags): the key is removed then.
export function storedMods(mods) {
  return mods.mode === 'idea' && !mods.tags.length ? null : JSON.stringify(mods);
}

// The slip's text once the entry taken as `taken` is saved, the slip holding `now`: what was typed
// after it stays; text changed inside it stays whole, so that nothing typed is lost.
export function textLeftAfterSave(now, taken) {
  return now.startsWith(taken) ? now.slice(taken.length) : now;
}
