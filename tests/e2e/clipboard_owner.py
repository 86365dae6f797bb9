"""Other X clients that own the CLIPBOARD selection, and PNG files made and read without a library.

`Xclip` is the xclip program serving one target; `Owner` offers several targets at once and may
answer every request only after a delay, as a busy program would (`SlowOwner`: one target)."""
import struct
import subprocess
import threading
import time
import zlib

from Xlib import X, Xatom, display as xdisplay
from Xlib.protocol import event as xevent


def read_clipboard(target):
    """The clipboard's bytes of that target, or None when nobody offers them."""
    out = subprocess.run(['xclip', '-selection', 'clipboard', '-o', '-t', target], capture_output=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def clipboard_bytes(target):
    data = read_clipboard(target)
    assert data is not None, f'nothing on the clipboard as {target}'
    return data


class Xclip:
    """xclip owning the clipboard with `data` as `target`; it runs in the foreground (-quiet), so it
    is ended by its own pid, and it ends by itself when another client takes the clipboard."""

    def __init__(self, data, target='UTF8_STRING'):
        self.proc = subprocess.Popen(['xclip', '-selection', 'clipboard', '-quiet', '-t', target, '-i'],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc.stdin.write(data)
        self.proc.stdin.close()
        # Until xclip has read all of its input, the clipboard's earlier owner still answers.
        deadline = time.time() + 10
        while read_clipboard(target) != data:
            if time.time() > deadline:
                self.stop()
                raise RuntimeError('xclip never took the clipboard')
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=5)


class Owner:
    """Owns the clipboard offering each target of `offers` (name -> small bytes) and answers each
    request `delay` seconds late."""

    def __init__(self, offers, delay=0.0):
        self.delay = delay
        self.d = xdisplay.Display()
        self.window = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.clipboard = self.d.intern_atom('CLIPBOARD')
        self.targets = self.d.intern_atom('TARGETS')
        self.offers = {self.d.intern_atom(name): bytes(data) for name, data in offers.items()}
        self.window.set_selection_owner(self.clipboard, X.CurrentTime)
        self.d.flush()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            if not self.d.pending_events():
                time.sleep(0.02)
                continue
            e = self.d.next_event()
            if e.type == X.SelectionRequest:
                time.sleep(self.delay)
                self._answer(e)

    def _answer(self, e):
        prop = e.property
        if e.target == self.targets:
            e.requestor.change_property(prop, Xatom.ATOM, 32, [self.targets, *self.offers])
        elif e.target in self.offers:
            e.requestor.change_property(prop, e.target, 8, self.offers[e.target])
        else:
            prop = X.NONE
        e.requestor.send_event(xevent.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                                      target=e.target, property=prop))
        self.d.flush()

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.d.close()


def SlowOwner(text, delay, target='UTF8_STRING'):
    """An owner of a UTF-8 text (or small `data` of another target) answering `delay` seconds late."""
    return Owner({target: text.encode() if isinstance(text, str) else bytes(text)}, delay)


def png_bytes(width, height, rgba):
    """An 8-bit RGBA PNG of the pixels (rows top to bottom, no filter)."""
    rows = b''.join(b'\0' + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


def png_pixels(data):
    """(width, height, RGBA bytes) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    assert data[:8] == b'\x89PNG\r\n\x1a\n', data[:8]
    at, idat, head = 8, b'', None
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b'IHDR':
            head = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (2, 6) and interlace == 0, head
    bpp = 4 if colour == 6 else 3
    raw, stride, out, prev = zlib.decompress(idat), width * bpp, bytearray(), bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if bpp == 4:
            out += line
        else:
            for x in range(width):
                out += line[x * 3:x * 3 + 3] + b'\xff'
    return width, height, bytes(out)


def screenshot_pixels(width, height):
    """RGBA bytes that look like a screenshot to the encoders: a flat title bar, then lines of dark
    "text" (runs of varied pixels on a light page) that shift from band to band, and a photograph. Built from a few
    row templates, so a 4K picture takes a second, not a minute."""
    period = 64
    templates = []
    for t in range(period):
        row = bytearray()
        for x in range(width + period):
            ink = (x // 9 + t) % 7 < 2 and t % 16 < 11
            row += bytes((30 + (x * t) % 40, 34 + t % 20, 48, 255)) if ink else b'\xf5\xf6\xf8\xff'
        templates.append(bytes(row))
    # A photograph in the lower third: smooth colours, every row its own, as a PNG encoder dislikes.
    photo = [b''.join(bytes(((x * 3 // 4 + t * 3) % 256, (t * 4 + x // 16) % 256, (x * x // 4096 + t) % 256, 255))
                      for x in range(width + period)) for t in range(period)]
    bar = b'\x28\x2c\x34\xff' * width
    rows = []
    for y in range(height):
        if y >= height * 2 // 3:
            offset = y % period * 4
            rows.append(photo[(y // period) % period][offset:offset + width * 4])
        elif y < height // 20:
            rows.append(bar)
        else:
            offset = (y // period) % period * 4
            rows.append(templates[y % period][offset:offset + width * 4])
    return b''.join(rows)


def sample_pixels(width, height):
    """Opaque pixels that differ from each other, so a flipped or shifted picture shows."""
    return [v for y in range(height) for x in range(width) for v in ((x * 37) % 256, (y * 53) % 256, (x * y) % 256, 255)]

