#!/usr/bin/env python3
"""An outside reader of iPhone backup folders, for tests to judge our writer.

Written from the format with Python's standard library and the openssl
command only: it shares nothing with the program or its C++ fixtures.

    backup_reader.py FOLDER [PASSWORD]

Prints one JSON object per line for every file record of the manifest
(Manifest.db, encrypted whole or not, with plain or encrypted
"file" columns, or Manifest.mbdb): domain, path, class, the stored key in hex, the unwrapped
file key in hex and the SHA-1 and size of the plain contents. A key or file
that does not decrypt is an error (exit status 1).
"""

import base64
import hashlib
import json
import os
import plistlib
import sqlite3
import struct
import subprocess
import sys
import tempfile

WRAP_IV = "A6A6A6A6A6A6A6A6"
# Encrypted file descriptions of Manifest.db: AES-128-CBC under the first 16
# bytes of SHA-1(password + salt of the Properties table), this fixed IV.
DESC_IV = "9e4b71c2d85fa36e1b7c94d2e5a8f31c"


def die(text):
    sys.stderr.write(text + "\n")
    sys.exit(1)


def openssl(args, data):
    r = subprocess.run(["openssl"] + args, input=data, capture_output=True)
    if r.returncode != 0:
        return None
    return r.stdout


def unwrap(kek, wrapped):
    return openssl(["enc", "-d", "-id-aes256-wrap", "-K", kek.hex(), "-iv", WRAP_IV], wrapped)


def decrypt_cbc(key, data):
    return openssl(["enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16], data)


def parse_keybag(data):
    bag, classes, current = {}, {}, None
    pos = 0
    while len(data) - pos >= 8:
        tag = data[pos:pos + 4].decode("latin-1")
        (length,) = struct.unpack(">I", data[pos + 4:pos + 8])
        value = data[pos + 8:pos + 8 + length]
        pos += 8 + length
        if tag == "UUID" and "UUID" not in bag:
            bag[tag] = value
        elif tag == "UUID":
            current = {"UUID": value}
        elif tag == "WRAP" and current is None:
            bag[tag] = value
        elif current is not None and tag in ("CLAS", "WRAP", "WPKY", "KTYP", "PBKY"):
            current[tag] = value
            if tag == "CLAS":
                classes[struct.unpack(">I", value)[0]] = current
        else:
            bag[tag] = value
    return bag, classes


def class_keys(keybag, password):
    bag, classes = parse_keybag(keybag)
    salt, iterations = bag["SALT"], struct.unpack(">I", bag["ITER"])[0]
    secret = password
    if "DPSL" in bag and "DPIC" in bag:
        secret = hashlib.pbkdf2_hmac("sha256", password, bag["DPSL"], struct.unpack(">I", bag["DPIC"])[0], 32)
    kek = hashlib.pbkdf2_hmac("sha1", secret, salt, iterations, 32)
    keys = {}
    for cls, rec in classes.items():
        if "WPKY" in rec and struct.unpack(">I", rec.get("WRAP", b"\0\0\0\0"))[0] & 2:
            key = unwrap(kek, rec["WPKY"])
            if key is None:
                die("class key %d does not unwrap: wrong password" % cls)
            keys[cls] = key
    return keys


def archive_record(blob):
    archive = plistlib.loads(blob)
    objects = archive["$objects"]
    top = objects[archive["$top"]["root"].data]

    def deref(value):
        return objects[value.data] if isinstance(value, plistlib.UID) else value

    key = deref(top.get("EncryptionKey")) if "EncryptionKey" in top else None
    if isinstance(key, dict):
        key = key["NS.data"]
    return int(top.get("ProtectionClass", 0)), key, int(top.get("Size", 0))


def db_records(folder, manifest_key, keys, password):
    path = os.path.join(folder, "Manifest.db")
    with tempfile.TemporaryDirectory() as tmp:
        if manifest_key:
            (cls,) = struct.unpack("<I", manifest_key[:4])
            key = unwrap(keys[cls], manifest_key[4:])
            if key is None:
                die("the manifest key does not unwrap")
            with open(path, "rb") as f:
                plain = decrypt_cbc(key, f.read())
            if plain is None:
                die("Manifest.db does not decrypt")
            path = os.path.join(tmp, "Manifest.db")
            with open(path, "wb") as f:
                f.write(plain)
        db = sqlite3.connect(path)
        rows = db.execute("select fileID, domain, relativePath, flags, file from Files").fetchall()
        desc_key = None
        if password and db.execute("select 1 from sqlite_master where type='table' and name='Properties'").fetchone():
            salt = db.execute("select value from Properties where key='salt'").fetchone()
            if salt:
                desc_key = hashlib.sha1(password + bytes(salt[0])).digest()[:16]
        db.close()
    for file_id, domain, relative, flags, blob in rows:
        if flags != 1:
            continue
        if desc_key:
            blob = openssl(["enc", "-d", "-aes-128-cbc", "-K", desc_key.hex(), "-iv", DESC_IV],
                           base64.b64decode(blob))
            if blob is None:
                die("%s/%s: the file description does not decrypt" % (domain, relative))
        cls, key, size = archive_record(blob)
        yield domain, relative, os.path.join(folder, file_id[:2], file_id), cls, key, size


def mbdb_records(folder):
    with open(os.path.join(folder, "Manifest.mbdb"), "rb") as f:
        data = f.read()
    if data[:6] != b"mbdb\x05\x00":
        die("not a Manifest.mbdb")
    pos = 6

    def string():
        nonlocal pos
        (n,) = struct.unpack(">H", data[pos:pos + 2])
        pos += 2
        if n == 0xFFFF:
            return None
        value = data[pos:pos + n]
        pos += n
        return value

    while pos < len(data):
        domain, relative, _target, _digest, key = (string() for _ in range(5))
        mode, _inode, _uid, _gid, _m, _a, _c, size, cls, props = struct.unpack(">HQIIIIIQBB", data[pos:pos + 40])
        pos += 40
        for _ in range(props):
            string()
            string()
        if mode & 0xF000 != 0x8000:
            continue
        domain, relative = domain.decode(), (relative or b"").decode()
        file_id = hashlib.sha1((domain + "-" + relative).encode()).hexdigest()
        yield domain, relative, os.path.join(folder, file_id), cls, key, size


def main():
    if len(sys.argv) < 2:
        die(__doc__)
    folder = sys.argv[1]
    password = sys.argv[2].encode() if len(sys.argv) > 2 else b""
    with open(os.path.join(folder, "Manifest.plist"), "rb") as f:
        info = plistlib.load(f)
    encrypted = bool(info.get("IsEncrypted", False))
    keys = class_keys(info["BackupKeyBag"], password) if encrypted else {}
    if os.path.exists(os.path.join(folder, "Manifest.mbdb")):
        records = mbdb_records(folder)
    else:
        records = db_records(folder, info.get("ManifestKey") if encrypted else None, keys, password)
    for domain, relative, data_path, cls, stored, size in records:
        with open(data_path, "rb") as f:
            contents = f.read()
        out = {"domain": domain, "path": relative, "class": cls, "size": size}
        if encrypted:
            if not stored or len(stored) != 44 or cls not in keys:
                die("%s/%s: no usable file key" % (domain, relative))
            key = unwrap(keys[cls], stored[4:])
            if key is None:
                die("%s/%s: the file key does not unwrap with class key %d" % (domain, relative, cls))
            contents = decrypt_cbc(key, contents)
            if contents is None:
                die("%s/%s: the data file does not decrypt" % (domain, relative))
            out.update({"stored": stored.hex(), "key": key.hex()})
        out.update({"sha1": hashlib.sha1(contents).hexdigest(), "plainSize": len(contents)})
        print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
