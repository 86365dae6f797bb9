// Pictures: shrinking before upload, thumbnails, the pending pictures of a compose box (kept in
// IndexedDB across reloads), the strip of a saved item, the gallery and preview overlay, linkified
// text and copying a picture.
import { invoke, invokeInSpace, invokeForSpace, openUrl, windowOp } from './ipc.js';
import { translate as t } from './i18n.js';
import { bottomToast, pointToast, copyText } from './toast.js';

export const MAX_SIDE = 2560;
export const JPEG_LIMIT = 1500000;
export const THUMB_SIDE = 144;

function call(spaceId, cmd, args) {
  return spaceId ? invokeForSpace(spaceId, cmd, args) : invokeInSpace(cmd, args);
}

// ---- pure geometry ----

// The size to redraw a picture at before upload, or null when it goes up as it is.
export function shrinkPlan(width, height, type, size) {
  const longer = Math.max(width, height);
  if (!(longer > MAX_SIDE || (type === 'image/jpeg' && size > JPEG_LIMIT))) return null;
  const scale = Math.min(1, MAX_SIDE / longer);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The largest centred square, drawn at no more than 144 pixels a side (never enlarged).
export function thumbPlan(width, height) {
  const side = Math.min(width, height);
  return { sx: Math.floor((width - side) / 2), sy: Math.floor((height - side) / 2), side, out: Math.min(THUMB_SIDE, side) };
}

// Standard base64 of the bytes; the binary string is built in slices so that no call gets a
// huge argument list.
export function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

export async function blobToBase64(blob) {
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

// ---- decoding and encoding ----

function decode(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('图片解码失败'));
    img.src = src;
  });
}

async function decodeBlob(blob) {
  const url = URL.createObjectURL(blob);
  try { return await decode(url); } finally { URL.revokeObjectURL(url); }
}

function context2d(canvas) {
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('canvas 2d 上下文不可用');
  return ctx;
}

function canvasBlob(canvas, type, quality) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('图片编码失败'))), type, quality);
  });
}

export async function shrinkForUpload(blob) {
  let img;
  try { img = await decodeBlob(blob); } catch (_) { return blob; }
  const plan = shrinkPlan(img.naturalWidth, img.naturalHeight, blob.type, blob.size);
  if (!plan) return blob;
  const canvas = document.createElement('canvas');
  canvas.width = plan.width;
  canvas.height = plan.height;
  context2d(canvas).drawImage(img, 0, 0, plan.width, plan.height);
  const out = await canvasBlob(canvas, 'image/jpeg', 0.85);
  return out.size < blob.size ? out : blob;
}

function thumbFromImage(img) {
  const p = thumbPlan(img.naturalWidth, img.naturalHeight);
  const canvas = document.createElement('canvas');
  canvas.width = p.out;
  canvas.height = p.out;
  context2d(canvas).drawImage(img, p.sx, p.sy, p.side, p.side, 0, 0, p.out, p.out);
  return canvas.toDataURL('image/jpeg', 0.8);
}

// ---- thumbnails and full pictures ----

const thumbs = new Map(); // image id → data URL, for the life of the page
let lastFull = null; // {id, url}: only the last full picture is kept

async function storeThumb(imageId, dataUrl, spaceId) {
  thumbs.set(imageId, dataUrl);
  try {
    await call(spaceId, 'put_item_thumb', { imageId, dataB64: dataUrl.slice(dataUrl.indexOf(',') + 1) });
  } catch (_) { /* the cache is best effort */ }
}

export async function thumbnailFor(imageId, spaceId = null) {
  if (thumbs.has(imageId)) return thumbs.get(imageId);
  const { thumb, url } = await call(spaceId, 'get_item_thumb', { imageId });
  if (thumb) {
    thumbs.set(imageId, url);
    return url;
  }
  const made = thumbFromImage(await decode(url));
  await storeThumb(imageId, made, spaceId);
  return made;
}

export async function fullImage(imageId, spaceId = null) {
  if (lastFull && lastFull.id === imageId) return lastFull.url;
  const url = await call(spaceId, 'get_item_image', { imageId });
  lastFull = { id: imageId, url };
  return url;
}

export function evictImage(imageId) {
  thumbs.delete(imageId);
  if (lastFull && lastFull.id === imageId) lastFull = null;
}

// Shrinks and uploads one picture; its thumbnail is made from the bytes at hand and cached on both
// sides, so the card shows it without decoding the full picture again.
export async function attachImage(itemId, blob, spaceId = null) {
  const up = await shrinkForUpload(blob);
  const image = await call(spaceId, 'add_item_image', { itemId, mime: up.type || blob.type, dataB64: await blobToBase64(up) });
  if (image && image.id) {
    decodeBlob(up).then((img) => storeThumb(image.id, thumbFromImage(img), spaceId)).catch(() => {});
  }
  return image;
}

// ---- pasting ----

// The picture a paste carries: a file item of an image type (the browser's paste is cancelled),
// else, when the paste has no plain text, the shell clipboard's picture (the browser's paste is
// cancelled as well, and the shell's text inserted when there is no picture). null when there is none.
export function imageFromPaste(event) {
  const data = event.clipboardData;
  if (data) {
    for (const item of data.items || []) {
      if (item.kind === 'file' && item.type.startsWith('image/')) {
        const file = item.getAsFile();
        if (file) {
          event.preventDefault();
          return Promise.resolve(file);
        }
      }
    }
    // The event's list of types may be empty while its text is there (an owner offering text only
    // as UTF8_STRING, STRING or "text/plain;charset=utf-8"): the text itself is asked for.
    const text = data.getData('text/plain');
    if ([...(data.types || [])].includes('text/plain') || text) {
      const mended = utf8ReadAsLatin1(text);
      if (mended !== null) {
        event.preventDefault();
        insertAtCaret(event.target, mended);
      }
      return Promise.resolve(null);
    }
  }
  // The browser's own paste is cancelled here too: with no text it would insert nothing, yet it
  // reads the clipboard's picture in the program's main thread while the shell reads it again.
  event.preventDefault();
  const box = event.target;
  return shellClipboardImage().then((image) => image || insertShellText(box).then(() => null));
}

// The browser reads an owner's bare text/plain as Latin-1, while every current system writes UTF-8
// there: text whose characters are all bytes that together are UTF-8 is that UTF-8 text. null for
// any other text (real Latin-1 such as "café" is not UTF-8 as bytes).
export function utf8ReadAsLatin1(text) {
  if (!text || !/[\u0080-\u00ff]/.test(text) || /[^\u0000-\u00ff]/.test(text)) return null;
  const bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
  try { return new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (_) { return null; }
}

// Text put where a paste would have put it: at the caret, over the selection, as a user's edit.
function insertAtCaret(box, text) {
  if (!box || typeof box.setRangeText !== 'function') return;
  if (document.activeElement === box && document.execCommand('insertText', false, text)) return;
  box.setRangeText(text, box.selectionStart, box.selectionEnd, 'end');
  box.dispatchEvent(new Event('input', { bubbles: true }));
}

// With no picture either, the shell's text goes where the browser's paste would have put it: an
// owner offering its text only under a name the browser does not ask for (TEXT) still pastes.
async function insertShellText(box) {
  let text;
  try { text = await invoke('plugin:clipboard|read_text'); } catch (_) { return; }  // no text either
  if (typeof text === 'string' && text) insertAtCaret(box, text);
}

export function rgbaCheck(width, height, length) {
  if (length !== width * height * 4) throw new Error(`剪贴板图尺寸对不上:${width}×${height} 却有 ${length} 字节`);
}

// The bytes of standard base64 text. A plain loop over atob's string: a mapping function called
// for each byte costs several times as much on a screen-sized picture.
export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// A read the native side refused (or whose answer was lost) rejects with its text: the paste then
// shows that it failed, where an empty clipboard is only "no picture". An owner's PNG file comes as
// it is and is taken as it is; other pictures come as their pixels, encoded here as PNG.
async function shellClipboardImage() {
  const pic = await invoke('plugin:clipboard|read_image', { format: 'png' });
  if (!pic || !pic.width || !pic.height) return null;
  if (typeof pic.png === 'string') return pic.png ? new Blob([base64ToBytes(pic.png)], { type: 'image/png' }) : null;
  const bytes = typeof pic.rgba === 'string' ? base64ToBytes(pic.rgba) : Uint8Array.from(pic.rgba || []);
  if (!bytes.length) return null;
  rgbaCheck(pic.width, pic.height, bytes.length);
  const canvas = document.createElement('canvas');
  canvas.width = pic.width;
  canvas.height = pic.height;
  context2d(canvas).putImageData(new ImageData(new Uint8ClampedArray(bytes.buffer), pic.width, pic.height), 0, 0);
  return canvasBlob(canvas, 'image/png');
}

// In an edit box: a pasted picture is attached to the item at once.
export function pasteAttach(textarea, itemId, onDone, onError, spaceId = null) {
  const handler = (e) => {
    imageFromPaste(e).then((blob) => blob && attachImage(itemId, blob, spaceId).then(onDone))
      .catch((err) => onError && onError(err));
  };
  textarea.addEventListener('paste', handler);
  return () => textarea.removeEventListener('paste', handler);
}

// ---- picture drafts in IndexedDB ----

const DB_NAME = 'quorvel-compose-draft';
const STORE = 'images';
let dbPromise = null;

function openDb() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve, reject) => {
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => { if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE); };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
      req.onblocked = () => reject(new Error('draft db open blocked'));
    });
    dbPromise.catch(() => { dbPromise = null; });
  }
  return dbPromise;
}

function draftKeys(db, key) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, 'readonly');
    const req = tx.objectStore(STORE).getAllKeys(IDBKeyRange.bound(`${key}::`, `${key}::\uffff`));
    req.onsuccess = () => resolve(req.result);
    tx.onabort = () => reject(new Error('draft load aborted'));
  });
}

async function persistDraft(key, list) {
  const db = await openDb();
  const existing = new Set(await draftKeys(db, key));
  await new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, 'readwrite');
    const store = tx.objectStore(STORE);
    const wanted = new Set(list.map((p) => `${key}::img:${p.id}`));
    for (const k of existing) if (k !== `${key}::order` && !wanted.has(k)) store.delete(k);
    for (const p of list) if (!existing.has(`${key}::img:${p.id}`)) store.put(p.blob, `${key}::img:${p.id}`);
    if (list.length) store.put(list.map((p) => p.id), `${key}::order`);
    else store.delete(`${key}::order`);
    tx.oncomplete = resolve;
    tx.onabort = () => reject(new Error('draft persist aborted'));
  });
}

async function loadDraftImages(key) {
  const db = await openDb();
  const keys = await draftKeys(db, key);
  return new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, 'readwrite');
    const store = tx.objectStore(STORE);
    const orderReq = store.get(`${key}::order`);
    const out = [];
    orderReq.onsuccess = () => {
      const order = Array.isArray(orderReq.result) ? orderReq.result : [];
      const kept = new Set(order.map((id) => `${key}::img:${id}`));
      for (const k of keys) if (k !== `${key}::order` && !kept.has(k)) store.delete(k);
      for (const id of order) {
        const r = store.get(`${key}::img:${id}`);
        r.onsuccess = () => { if (r.result instanceof Blob) out.push({ id, blob: r.result }); };
      }
    };
    tx.oncomplete = () => resolve(out);
    tx.onabort = () => reject(new Error('draft load aborted'));
  });
}

// ---- pending pictures of a compose box ----

let idCounter = 0;
const idsInUse = new Set();

function newPendingId() {
  let id;
  do { id = `${Date.now().toString(36)}-${(idCounter++).toString(36)}`; } while (idsInUse.has(id));
  idsInUse.add(id);
  return id;
}

function release(batch) {
  for (const p of batch) { URL.revokeObjectURL(p.url); idsInUse.delete(p.id); }
}

// How long a paste may take before its place in the strip shows that a picture is coming.
export const PLACEHOLDER_MS = 300;

export function pendingImages({ persistKey, onChange = () => {}, openPreview = null }) {
  let items = [];
  let coming = 0; // pastes still reading their picture after PLACEHOLDER_MS, each with a placeholder
  const arriving = new Set(); // every paste still reading its picture
  let writes = Promise.resolve();
  let restored = false;
  const root = document.createElement('div');
  root.className = 'img-strip pending';
  root.hidden = true;

  const save = () => {
    const list = items.map(({ id, blob }) => ({ id, blob }));
    writes = writes.then(() => persistDraft(persistKey, list)).catch((e) => console.warn(String(e)));
    return writes;
  };

  const render = () => {
    root.replaceChildren();
    items.forEach((p, i) => {
      const cell = document.createElement('div');
      cell.className = 'img-thumb';
      const img = document.createElement('img');
      img.src = p.url;
      img.alt = t('itemImages.badge', { n: i + 1 });
      img.title = t('itemImages.preview');
      img.addEventListener('click', () => {
        if (openPreview) openPreview(p.url, img.alt);
        else openImagePreview(p.url, img.alt);
      });
      const x = document.createElement('button');
      x.type = 'button';
      x.className = 'img-remove';
      x.textContent = '×';
      x.title = t('itemImages.removeImage');
      x.addEventListener('click', (e) => { e.stopPropagation(); remove(p.id); });
      cell.append(img, x);
      root.append(cell);
    });
    for (let i = 0; i < coming; i++) {
      const cell = document.createElement('div');
      cell.className = 'img-thumb coming';
      cell.title = t('itemImages.loading');
      root.append(cell);
    }
    root.hidden = items.length + coming === 0;
  };

  // A placeholder from PLACEHOLDER_MS after the paste until its picture (or its failure) is in.
  const placeholderWhile = (promise) => {
    let shown = false;
    const timer = setTimeout(() => { shown = true; coming += 1; render(); onChange(); }, PLACEHOLDER_MS);
    const settle = () => {
      clearTimeout(timer);
      if (!shown) return;
      coming -= 1;
      render();
      onChange();
    };
    return promise.then((v) => { settle(); return v; }, (e) => { settle(); throw e; });
  };

  const changed = () => { render(); save(); onChange(); };

  const add = (blob) => {
    items.push({ id: newPendingId(), blob, url: URL.createObjectURL(blob) });
    changed();
  };

  const remove = (id) => {
    const gone = items.filter((p) => p.id === id);
    items = items.filter((p) => p.id !== id);
    release(gone);
    changed();
  };

  return {
    root,
    get count() { return items.length; },
    add,
    flush: () => writes,
    wire(textarea) {
      textarea.addEventListener('paste', (e) => {
        const paste = placeholderWhile(imageFromPaste(e)).then((blob) => { if (blob) add(blob); })
          .catch(() => bottomToast(t('itemImages.pasteFail')));
        arriving.add(paste);
        paste.then(() => arriving.delete(paste));
      });
    },
    // The pastes still on their way, and a promise of the moment none is (pastes begun meanwhile
    // are waited for too); a paste that fails counts as arrived.
    get arriving() { return arriving.size; },
    async arrived() {
      while (arriving.size) await Promise.all([...arriving]);
    },
    takeBatch() {
      const batch = items;
      items = [];
      changed();
      return batch;
    },
    putBack(batch) {
      if (!batch.length) return;
      items = [...batch, ...items];
      changed();
    },
    disposeBatch(batch) { release(batch); },
    async attachBatch(itemId, batch, spaceId = null) {
      let failed = 0;
      for (const p of batch) {
        try { await attachImage(itemId, p.blob, spaceId); } catch (e) { failed += 1; console.warn('add_item_image', e); }
      }
      release(batch);
      return failed;
    },
    attachAll(itemId, spaceId = null) { return this.attachBatch(itemId, this.takeBatch(), spaceId); },
    clear() {
      const gone = items;
      items = [];
      release(gone);
      changed();
    },
    // Once per box, and only into an empty box: the pictures of the stored draft come back.
    async restore() {
      if (restored || items.length) return;
      restored = true;
      let stored = [];
      try { stored = await loadDraftImages(persistKey); } catch (_) { return; }
      if (items.length) return;
      for (const { blob } of stored) items.push({ id: newPendingId(), blob, url: URL.createObjectURL(blob) });
      if (stored.length) changed();
    },
  };
}

// ---- the strip of a saved item ----

export function itemImageStrip(itemId, { editable = false, onChange = () => {}, spaceId = null } = {}) {
  const root = document.createElement('div');
  root.className = 'img-strip item';
  root.hidden = true;
  const reload = async () => {
    let list;
    try { list = await call(spaceId, 'list_item_images', { itemId }); } catch (_) { list = []; }
    root.replaceChildren();
    root.hidden = !list.length;
    list.forEach((image, i) => {
      const cell = document.createElement('div');
      cell.className = 'img-thumb';
      const img = document.createElement('img');
      img.alt = t('itemImages.badge', { n: image.seq });
      img.title = t('itemImages.clickZoom');
      thumbnailFor(image.id, spaceId).then((u) => { img.src = u; }, () => cell.classList.add('broken'));
      img.addEventListener('click', () => openGallery(list, i, { spaceId }));
      const badge = document.createElement('span');
      badge.className = 'img-badge';
      badge.textContent = t('itemImages.badge', { n: image.seq });
      cell.append(img, badge);
      if (editable) {
        const x = document.createElement('button');
        x.type = 'button';
        x.className = 'img-remove';
        x.textContent = '×';
        x.title = t('itemImages.deleteImage');
        x.addEventListener('click', async (e) => {
          e.stopPropagation();
          try {
            await call(spaceId, 'delete_item_image', { imageId: image.id });
            evictImage(image.id);
          } catch (err) { bottomToast(String(err)); }
          await reload();
          onChange();
        });
        cell.append(x);
      }
      root.append(cell);
    });
  };
  root.reload = reload;
  if (editable) reload(); else loadWhenSeen(root, reload);
  return root;
}

// A strip asks for its pictures when its card first comes near the screen: a long list does not
// ask for every item's pictures while it is drawn. A strip that is reloaded first is not asked again.
let stripWatch = null;
const stripLoads = new WeakMap();
function loadWhenSeen(root, reload) {
  if (typeof IntersectionObserver !== 'function') { reload(); return; }
  if (!stripWatch) {
    stripWatch = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        stripWatch.unobserve(e.target);
        const loads = stripLoads.get(e.target) || [];
        stripLoads.delete(e.target);
        for (const load of loads) load();
      }
    }, { rootMargin: '600px 0px' });
  }
  let asked = false;
  const first = () => { if (!asked) { asked = true; reload(); } };
  const plain = root.reload;
  root.reload = () => { asked = true; return plain(); };
  // The strip itself is hidden until it has pictures, so the card holding it is watched; it is
  // known once the card is in the page.
  requestAnimationFrame(() => {
    if (asked) return;
    const watched = root.parentElement;
    if (!watched || !watched.isConnected) { first(); return; }
    const loads = stripLoads.get(watched);
    if (loads) { loads.push(first); return; }
    stripLoads.set(watched, [first]);
    stripWatch.observe(watched);
  });
}

// ---- gallery and preview ----

// The size a window wants for a picture: the picture plus 56 px, within [min, 92 % of the monitor].
export function growSize(picW, picH, minW, minH, monitor) {
  const maxW = monitor ? Math.floor(monitor.width * 0.92) : 1280;
  const maxH = monitor ? Math.floor(monitor.height * 0.92) : 880;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  return { width: clamp(picW + 56, minW, Math.max(minW, maxW)), height: clamp(picH + 56, minH, Math.max(minH, maxH)) };
}

async function monitorArea() {
  try {
    const m = await windowOp('current_monitor');
    return m && m.work_area ? m.work_area : null;
  } catch (_) { return null; }
}

function settled() {
  return new Promise((resolve) => {
    const start = performance.now();
    let last = '';
    const step = () => {
      const now = `${innerWidth}x${innerHeight}`;
      if (now === last || performance.now() - start > 600) resolve();
      else { last = now; requestAnimationFrame(step); }
    };
    requestAnimationFrame(step);
  });
}

// The notebook window's growth for a picture; resolves to a function that puts it back.
export async function growNotebookWindow(picW, picH) {
  try {
    if (await windowOp('is_maximized')) return () => {};
    const [size, pos, area] = await Promise.all([windowOp('inner_size'), windowOp('outer_position'), monitorArea()]);
    const want = growSize(picW, picH, 900, 600, area);
    if (size.width >= want.width && size.height >= want.height) return () => {};
    const w = Math.max(size.width, want.width);
    const h = Math.max(size.height, want.height);
    await windowOp('set_size', { width: w, height: h });
    if (area) {
      const x = Math.max(area.x, Math.min(pos.x, area.x + area.width - w));
      const y = Math.max(area.y, Math.min(pos.y, area.y + area.height - h));
      await windowOp('set_position', { x, y });
    }
    await settled();
    return () => {
      windowOp('set_size', { width: size.width, height: size.height }).catch(() => {});
      windowOp('set_position', { x: pos.x, y: pos.y }).catch(() => {});
    };
  } catch (_) {
    return () => {};
  }
}

let openOverlay = null;

function lightbox({ count, load, label, grow, onClose, startIndex = 0 }) {
  if (openOverlay) openOverlay.close();
  const before = document.activeElement;
  const box = document.createElement('div');
  box.className = 'qv-lightbox';
  box.tabIndex = -1;
  const stage = document.createElement('div');
  stage.className = 'lb-stage';
  const img = document.createElement('img');
  img.draggable = false;
  const status = document.createElement('div');
  status.className = 'lb-status';
  stage.append(img);
  box.append(stage, status);
  let counter = null;
  let index = startIndex;
  if (count > 1) {
    const prev = document.createElement('button');
    prev.className = 'lb-prev';
    prev.textContent = '‹';
    prev.title = t('itemImages.prev');
    const next = document.createElement('button');
    next.className = 'lb-next';
    next.textContent = '›';
    next.title = t('itemImages.next');
    prev.addEventListener('click', (e) => { e.stopPropagation(); show(index - 1); });
    next.addEventListener('click', (e) => { e.stopPropagation(); show(index + 1); });
    counter = document.createElement('div');
    counter.className = 'lb-counter';
    box.append(prev, next, counter);
  }
  let fit = 1;
  let scale = 1;
  let restoreWindow = null;
  let grown = false;
  let clickTimer = null;

  const area = () => ({ w: stage.clientWidth - 32, h: stage.clientHeight - 32 });
  const sizeImg = () => {
    img.style.width = `${Math.round(img.naturalWidth * scale)}px`;
    img.style.height = `${Math.round(img.naturalHeight * scale)}px`;
    stage.classList.toggle('zoomed', scrollable());
  };
  const scrollable = () => stage.scrollWidth > stage.clientWidth + 1 || stage.scrollHeight > stage.clientHeight + 1;
  const refit = () => {
    const a = area();
    fit = Math.min(1, a.w / img.naturalWidth, a.h / img.naturalHeight);
    scale = fit;
    sizeImg();
  };
  const zoomAt = (next, cx, cy) => {
    const max = Math.max(fit * 8, 1);
    next = Math.max(fit, Math.min(max, next));
    const r = stage.getBoundingClientRect();
    const px = stage.scrollLeft + cx - r.left;
    const py = stage.scrollTop + cy - r.top;
    const k = next / scale;
    scale = next;
    sizeImg();
    stage.scrollLeft = px * k - (cx - r.left);
    stage.scrollTop = py * k - (cy - r.top);
  };

  async function show(i) {
    index = ((i % count) + count) % count;
    const alt = label(index);
    img.alt = alt;
    if (counter) counter.textContent = t('itemImages.counter', { n: alt.n, i: index + 1, total: count });
    img.alt = alt.text;
    status.textContent = t('itemImages.loading');
    img.hidden = true;
    const shown = index;
    let url;
    try { url = await load(index); } catch (_) { if (shown === index) status.textContent = t('itemImages.loadFail'); return; }
    if (shown !== index) return;
    img.onload = async () => {
      if (shown !== index) return;
      if (grow && !grown) {
        grown = true;
        restoreWindow = await grow(img.naturalWidth, img.naturalHeight);
      }
      status.textContent = '';
      img.hidden = false;
      refit();
    };
    img.onerror = () => { if (shown === index) status.textContent = t('itemImages.loadFail'); };
    img.src = url;
  }

  let drag = null;
  stage.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    drag = { x: e.clientX, y: e.clientY, sl: stage.scrollLeft, st: stage.scrollTop, moved: false };
  });
  stage.addEventListener('pointermove', (e) => {
    if (!drag) return;
    if (Math.abs(e.clientX - drag.x) > 4 || Math.abs(e.clientY - drag.y) > 4) drag.moved = true;
    if (drag.moved) {
      stage.scrollLeft = drag.sl - (e.clientX - drag.x);
      stage.scrollTop = drag.st - (e.clientY - drag.y);
    }
  });
  stage.addEventListener('pointerup', (e) => {
    const d = drag;
    drag = null;
    if (!d || d.moved) return;
    if (e.target !== img) { close(); return; }
    if (!scrollable()) {
      clearTimeout(clickTimer);
      clickTimer = setTimeout(close, 300);
    }
  });
  img.addEventListener('dblclick', (e) => {
    clearTimeout(clickTimer);
    const fillWidth = (stage.clientWidth - 32) / img.naturalWidth;
    zoomAt(Math.abs(scale - fit) < 1e-6 ? Math.max(fit, fillWidth) : fit, e.clientX, e.clientY);
  });
  stage.addEventListener('wheel', (e) => {
    if (!e.ctrlKey && scrollable()) return;
    e.preventDefault();
    zoomAt(scale * (e.deltaY < 0 ? 1.15 : 1 / 1.15), e.clientX, e.clientY);
  }, { passive: false });

  const onKey = async (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); return; }
    if (e.key === 'Tab') { e.preventDefault(); box.focus(); return; }
    if (count > 1 && e.key === 'ArrowLeft') { e.preventDefault(); show(index - 1); return; }
    if (count > 1 && e.key === 'ArrowRight') { e.preventDefault(); show(index + 1); return; }
    if ((e.ctrlKey || e.metaKey) && (e.key === 'c' || e.key === 'C')) {
      e.preventDefault();
      let text;
      try { await copyImageToClipboard(img); text = t('itemImages.copiedImage'); } catch (_) { text = t('itemImages.copyFail'); }
      bottomToast(text, undefined, { offset: 20 });
    }
  };
  document.addEventListener('keydown', onKey, true);
  const onResize = () => { if (!img.hidden && img.naturalWidth) refit(); };
  window.addEventListener('resize', onResize);

  function close() {
    if (!box.isConnected) return;
    clearTimeout(clickTimer);
    document.removeEventListener('keydown', onKey, true);
    window.removeEventListener('resize', onResize);
    box.remove();
    openOverlay = null;
    if (restoreWindow) restoreWindow();
    if (before && before.focus) before.focus();
    if (onClose) onClose();
  }

  document.body.append(box);
  box.focus();
  openOverlay = { close, box };
  show(startIndex);
  return openOverlay;
}

// images: [{id, seq}] of one item; the gallery steps through them, wrapping at both ends.
export function openGallery(images, index = 0, { spaceId = null, grow = null } = {}) {
  return lightbox({
    count: images.length,
    startIndex: index,
    load: (i) => fullImage(images[i].id, spaceId),
    label: (i) => ({ n: images[i].seq, text: t('itemImages.badge', { n: images[i].seq }) }),
    grow: grow === null ? growNotebookWindow : grow,
  });
}

// One picture by URL (a pending picture); `grow` (w, h) may enlarge the window and resolves to the
// function that restores it.
export function openImagePreview(url, alt, { grow = null, onClose = null } = {}) {
  return lightbox({ count: 1, load: async () => url, label: () => ({ n: 1, text: alt }), grow, onClose });
}

export function closeImageOverlay() { if (openOverlay) openOverlay.close(); }

export function imageOverlayOpen() { return openOverlay !== null; }

// ---- linkified text ----

const URL_RE = /(https?:\/\/[^\s，。、;；：！？）】《」』]+)|图(\d+)/g;
const TRAILING = /[)\].,;:!?，。、…）】》」』]+$/;

// The text cut into plain runs, addresses and picture references, in order.
export function linkifySegments(text) {
  const out = [];
  let last = 0;
  const push = (seg) => {
    const prev = out[out.length - 1];
    if (seg.type === 'text' && prev && prev.type === 'text') prev.text += seg.text;
    else if (seg.type !== 'text' || seg.text) out.push(seg);
  };
  for (const m of text.matchAll(URL_RE)) {
    push({ type: 'text', text: text.slice(last, m.index) });
    if (m[1]) {
      const url = m[1].replace(TRAILING, '');
      if (url.length > 'https://'.length - 1 && /^https?:\/\/./.test(url)) {
        push({ type: 'url', url });
        push({ type: 'text', text: m[1].slice(url.length) });
      } else {
        push({ type: 'text', text: m[1] });
      }
    } else {
      push({ type: 'img', n: Number(m[2]), text: m[0] });
    }
    last = m.index + m[0].length;
  }
  push({ type: 'text', text: text.slice(last) });
  return out;
}

// A fragment of text nodes, links and picture buttons; nothing of the text becomes markup.
export function linkifyText(text, images = [], { spaceId = null } = {}) {
  const frag = document.createDocumentFragment();
  for (const seg of linkifySegments(String(text))) {
    if (seg.type === 'url') {
      const a = document.createElement('a');
      a.href = seg.url;
      a.textContent = seg.url;
      a.title = t('itemImages.linkTitle', { url: seg.url });
      a.rel = 'noreferrer';
      a.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); openUrl(seg.url).catch((err) => bottomToast(String(err))); });
      a.addEventListener('contextmenu', async (e) => {
        e.preventDefault();
        let shown;
        try { await copyText(seg.url); shown = t('itemImages.copiedLink'); } catch (_) { shown = t('itemImages.copyFail'); }
        pointToast(e.clientX, e.clientY, shown);
      });
      frag.append(a);
    } else if (seg.type === 'img') {
      const at = images.findIndex((im) => im.seq === seg.n);
      if (at < 0) { frag.append(document.createTextNode(seg.text)); continue; }
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'img-ref';
      b.textContent = seg.text;
      b.addEventListener('click', (e) => { e.stopPropagation(); openGallery(images, at, { spaceId }); });
      frag.append(b);
    } else {
      frag.append(document.createTextNode(seg.text));
    }
  }
  return frag;
}

// ---- copying a picture ----

export async function copyImageToClipboard(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const ctx = context2d(canvas);
  ctx.drawImage(img, 0, 0);
  let webError;
  try {
    const png = await canvasBlob(canvas, 'image/png');
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
    return;
  } catch (e) { webError = e; }
  try {
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    await invoke('plugin:clipboard|write_image', { width: canvas.width, height: canvas.height, rgba: bytesToBase64(new Uint8Array(pixels.buffer)) });
  } catch (shellError) {
    throw new Error(`剪贴板写图失败(web:${webError} / shell:${shellError})`);
  }
}
