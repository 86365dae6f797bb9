#!/usr/bin/python3
"""Writes backup files (.qvbak) for fixed keys, salts, plaintexts and trailers, independently of the
program's own writer: PyNaCl for XChaCha20-Poly1305, cbor2 for the CBOR items, the standard library
for HKDF-SHA256 (RFC 5869) and SHA-256. The backup tests compare the program's files with these
byte for byte.

Usage: qvbak_golden.py OUTPUT_DIR   (writes small.qvbak and empty.qvbak)
"""
import hashlib
import hmac
import os
import struct
import sys

import cbor2
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

BACKUP_LABEL = b"qvbak-file-key-v1"
KEY_CHECK_LABEL = b"qvbak-backup-key-check-v1.0"


def hkdf_sha256(salt, ikm, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def backup_file(key, salt, chunk, plain, meta):
    # Dicts keep their order, and cbor2 writes every head in its shortest form.
    header = cbor2.dumps({
        "v": 1,
        "key_check": hkdf_sha256(salt, key, KEY_CHECK_LABEL, 8),
        "salt": salt,
        "chunk": chunk,
    })
    prefix = b"QVBAK" + bytes([1]) + struct.pack("<I", len(header)) + header
    file_key = hkdf_sha256(salt, key, BACKUP_LABEL, 32)

    def frame(number, kind, data):
        nonce = bytes(16) + struct.pack("<Q", number)
        aad = cbor2.dumps([BACKUP_LABEL.decode("ascii"), prefix, number, kind])
        sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(data, aad, nonce, file_key)
        return bytes([kind]) + struct.pack("<I", len(sealed)) + sealed

    out = prefix
    pieces = [plain[i:i + chunk] for i in range(0, len(plain), chunk)]
    for number, piece in enumerate(pieces):
        out += frame(number, 0, piece)
    trailer = cbor2.dumps({
        "plain_bytes": len(plain),
        "plain_sha256": hashlib.sha256(plain).digest(),
        "space_id": meta["space_id"],
        "space_name": meta["space_name"],
        "created_at": meta["created_at"],
        "app_version": meta["app_version"],
        "user_version": meta["user_version"],
    })
    return out + frame(len(pieces), 1, trailer)


def main():
    out_dir = sys.argv[1]
    key = bytes(range(32))
    small_plain = bytes((i * 7 + 3) % 256 for i in range(2 * 4096 + 100))
    small = backup_file(key, bytes(range(0xA0, 0xB0)), 4096, small_plain, {
        "space_id": "main", "space_name": "澄屿 笔记", "created_at": "2025-01-01T00:00:00Z",
        "app_version": "0.1.0", "user_version": 37})
    empty = backup_file(key, bytes(range(0x10, 0x20)), 262144, b"", {
        "space_id": "01J9ZQ3W4X5Y6Z7A8B9C0D1E2F", "space_name": None, "created_at": "2025-06-30T23:59:59.5Z",
        "app_version": "0.1.0", "user_version": -1})
    for name, data in (("small.qvbak", small), ("empty.qvbak", empty)):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
