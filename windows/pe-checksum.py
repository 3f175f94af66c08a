#!/usr/bin/env python3
"""Writes (or, with --verify, checks) the checksum field of a PE image.

The Windows loader refuses a kernel-mode image whose checksum is wrong, and
the GNU linker leaves the field zero.
"""
import struct
import sys


def checksum_offset(image: bytes) -> int:
    (pe_offset,) = struct.unpack_from("<I", image, 0x3C)
    if image[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    # Signature, file header (20 bytes), then the optional header, whose
    # CheckSum field sits 64 bytes in.
    return pe_offset + 4 + 20 + 64


def pe_checksum(image: bytes, field: int) -> int:
    data = image[:field] + b"\0\0\0\0" + image[field + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main() -> int:
    verify = "--verify" in sys.argv[1:]
    paths = [a for a in sys.argv[1:] if a != "--verify"]
    if len(paths) != 1:
        print("usage: pe-checksum.py [--verify] IMAGE", file=sys.stderr)
        return 2
    with open(paths[0], "rb") as f:
        image = f.read()
    field = checksum_offset(image)
    wanted = pe_checksum(image, field)
    (stored,) = struct.unpack_from("<I", image, field)
    if verify:
        if stored != wanted:
            print(f"{paths[0]}: checksum {stored:#010x}, should be {wanted:#010x}", file=sys.stderr)
            return 1
        return 0
    with open(paths[0], "r+b") as f:
        f.seek(field)
        f.write(struct.pack("<I", wanted))
    return 0


if __name__ == "__main__":
    sys.exit(main())
