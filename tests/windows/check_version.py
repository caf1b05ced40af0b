#!/usr/bin/env python3
"""A Windows file's version resource, read from the image as Windows reads it.

    check_version.py FILE VERSION [PRODUCT_NAME]

Prints what the file's properties would show and one "problem: ..." line per
departure: no version resource, a fixed file or product version other than
VERSION ("2.60" is 2.60.0.0), a FileVersion or ProductVersion text other than
VERSION, no FileDescription or LegalCopyright, a ProductName other than
PRODUCT_NAME. Exit status 1 then.
"""
import struct
import sys

RT_VERSION = 16


def resource_version(image):
    """The bytes of the first RT_VERSION resource, or None."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rva, size = struct.unpack_from("<II", image, directories + 2 * 8)
    if rva == 0 or size == 0:
        return None
    table = optional + optional_size
    section_list = [struct.unpack_from("<8sIIII", image, table + 40 * i) for i in range(sections)]

    def offset(address):
        for _, virtual_size, virtual_address, raw_size, raw_pointer in section_list:
            if virtual_address <= address < virtual_address + max(virtual_size, raw_size):
                return raw_pointer + address - virtual_address
        raise ValueError("address %#x lies in no section" % address)

    base = offset(rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            yield name, target

    for name, target in entries(0):
        if name != RT_VERSION or not target & 0x80000000:
            continue
        # Type, then name, then language: the first of each.
        level = target & 0x7FFFFFFF
        while True:
            _, target = next(entries(level))
            if not target & 0x80000000:
                break
            level = target & 0x7FFFFFFF
        data_rva, data_size = struct.unpack_from("<II", image, base + target)
        start = offset(data_rva)
        return image[start:start + data_size]
    return None


def strings(block):
    """The StringFileInfo texts: {key: value}."""
    found = {}

    def walk(at, end, depth):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, at)
            if length == 0:
                break
            key_end = at + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if depth == 3 and kind == 1:
                text = block[value_at:value_at + 2 * value_length].decode("utf-16-le")
                found[key] = text.rstrip("\0")
            elif depth < 3:
                children = value_at if depth else (value_at + value_length + 3) & ~3
                walk(children, at + length, depth + 1)
            at = (at + length + 3) & ~3

    walk(0, len(block), 0)
    return found


def main():
    path, version = sys.argv[1], sys.argv[2]
    product = sys.argv[3] if len(sys.argv) > 3 else None
    problems = []
    with open(path, "rb") as f:
        image = f.read()
    block = resource_version(image)
    if block is None:
        print("problem: no version resource")
        return 1
    signature = block.find(struct.pack("<I", 0xFEEF04BD))
    major, minor = (int(part) for part in version.split("."))
    if signature < 0:
        problems.append("no fixed file information")
    else:
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", block, signature + 8)
        fixed = "%d.%d.%d.%d" % (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF)
        print("file version: %s" % fixed)
        if (file_ms, file_ls) != ((major << 16) | minor, 0):
            problems.append("the file version is %s, not %s" % (fixed, version))
        if (product_ms, product_ls) != ((major << 16) | minor, 0):
            problems.append("the product version is not %s" % version)
    texts = strings(block)
    for key in ("FileDescription", "FileVersion", "ProductName", "ProductVersion",
                "LegalCopyright", "OriginalFilename"):
        print("%s: %s" % (key, texts.get(key, "(none)")))
    for key in ("FileVersion", "ProductVersion"):
        if texts.get(key) != version:
            problems.append("%s is %r, not %s" % (key, texts.get(key), version))
    for key in ("FileDescription", "LegalCopyright"):
        if not texts.get(key):
            problems.append("no %s" % key)
    if product is not None and texts.get("ProductName") != product:
        problems.append("ProductName is %r, not %r" % (texts.get("ProductName"), product))
    for problem in problems:
        print("problem: %s" % problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
