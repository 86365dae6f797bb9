#!/usr/bin/python3
"""Recomputes the pinned pairing vectors (tests/data/pair_vectors.json) without the program's code:
the password scalar, both messages, Z, the transcript and its key, the three derived keys, both
confirmation MACs, the associated data and the code from the secret bytes. Point arithmetic is
Debian's python3-nacl (libsodium), HKDF is written here over hmac, CBOR is python3-cbor2."""
import hashlib
import hmac
import json
import sys
from pathlib import Path

import cbor2
from nacl import bindings as sodium

L = 2**252 + 27742317777372353535851937790883648493
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def hkdf_sha256(ikm: bytes, info: bytes) -> bytes:
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()  # no salt: HashLen zero bytes
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()  # one 32-byte block


def field(b: bytes) -> bytes:
    return len(b).to_bytes(8, "little") + b


def masked(scalar: bytes, w: bytes, blind: bytes) -> bytes:
    return sodium.crypto_core_ed25519_add(sodium.crypto_scalarmult_ed25519_base_noclamp(scalar),
                                          sodium.crypto_scalarmult_ed25519_noclamp(w, blind))


def main() -> int:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parents[1] / "data" / "pair_vectors.json"
    v = json.loads(path.read_text())
    h = bytes.fromhex
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, pinned {want!r}")

    bits = int.from_bytes(h(v["secret_bytes"]), "big")
    secret = "".join(ALPHABET[(bits >> (35 - 5 * i)) & 31] for i in range(8))
    check("secret", secret, v["secret"])
    check("code", f"{v['slot']:09d}-{secret[:4]}-{secret[4:]}", v["code"])

    w = (int.from_bytes(hashlib.sha512(v["w_label"].encode() + secret.encode()).digest(), "little") % L).to_bytes(32, "little")
    check("w", w.hex(), v["w"])
    m, n, x, y = h(v["m"]), h(v["n"]), h(v["x"]), h(v["y"])
    check("msg_a", (b"\x41" + masked(x, w, m)).hex(), v["msg_a"])
    check("msg_b", (b"\x42" + masked(y, w, n)).hex(), v["msg_b"])
    xy = sodium.crypto_core_ed25519_scalar_mul(x, y)
    check("z", sodium.crypto_scalarmult_ed25519_base_noclamp(xy).hex(), v["z"])

    tt = b"".join(field(part) for part in (v["id_a"].encode(), v["id_b"].encode(), h(v["msg_a"])[1:],
                                           h(v["msg_b"])[1:], h(v["z"]), w))
    check("tt", tt.hex(), v["tt"])
    k = hashlib.sha256(tt).digest()
    check("k", k.hex(), v["k"])
    for name, label in (("confirm_opener", "confirm_opener_label"), ("confirm_joiner", "confirm_joiner_label"),
                        ("session_key", "session_label")):
        check(name, hkdf_sha256(k, v[label].encode()).hex(), v[name])
    context = v["confirm_context"].encode()
    check("mac_opener", hmac.new(h(v["confirm_opener"]), context, hashlib.sha256).hexdigest(), v["mac_opener"])
    check("mac_joiner", hmac.new(h(v["confirm_joiner"]), context, hashlib.sha256).hexdigest(), v["mac_joiner"])
    check("aad_grant", cbor2.dumps([v["aad_label"], v["slot"], "grant"]).hex(), v["aad_grant"])
    check("aad_enroll", cbor2.dumps([v["aad_label"], v["slot"], "enroll"]).hex(), v["aad_enroll"])
    check("label lengths", [len(v[n]) for n in ("confirm_opener_label", "confirm_joiner_label", "session_label",
                                                 "confirm_context", "aad_label")], [30, 30, 23, 27, 15])

    for f in failures:
        print(f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
