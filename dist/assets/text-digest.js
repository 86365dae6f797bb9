// A digest of a text: what a view keeps of its last answers to tell whether the next ones are the
// same, instead of the texts themselves (the notes of a large space arrive as tens of megabytes).
//
// Two independent 32-bit lanes run over every UTF-16 unit, and the length goes with them. Each step
// of each lane is a bijection of its state for a given unit (an xor, a rotation or xorshift, a
// multiplication by an odd constant), so two texts of one length that differ in a single unit always
// differ in both lanes; texts that differ more collide with a chance of about 2^-64. A collision
// would cost one quiet reload that keeps the drawn lists until the space changes again.

export function textDigest(text) {
  let a = 0x811c9dc5 | 0;
  let b = 0x9e3779b9 | 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x2c1b3c6d);
    a ^= a >>> 15;
    b = Math.imul(((b << 7) | (b >>> 25)) ^ c, 0x297a2d39);
  }
  return `${text.length}:${(a >>> 0).toString(16)}:${(b >>> 0).toString(16)}`;
}

// Whether two lists of digests are equal, element by element.
export function sameDigests(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => x === b[i]);
}
