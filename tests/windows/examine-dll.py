#!/usr/bin/python3
"""Inspects the built quenfold.dll without running it.

    examine-dll.py QUENFOLD_DLL EXPECTED_EXPORTS

Checks, with Debian's python3-pefile to find the tables:

  - a 64-bit x86 DLL whose export table records the name quenfold.dll;
  - exactly the names of EXPECTED_EXPORTS exported, each by name (no
    ordinal-only entries, no forwarders);
  - imports from the system's DLLs only (the GCC and C++ runtimes are linked
    in, so no MinGW runtime DLL is needed on the target machine);
  - a single resource, the version record, whose whole tree (walked here
    node by node from its raw bytes) is exactly the expected one.
"""
import struct
import sys

import pefile

DLL_NAME = b"quenfold.dll"

# Windows components present on every installation.  api-ms-win-crt-* and
# ucrtbase are the universal C runtime of a UCRT toolchain.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll"}

FIXED = {  # VS_FIXEDFILEINFO
    "signature": 0xFEEF04BD,
    "struct_version": 0x00010000,
    "file_version": (2, 30, 37909, 0),
    "product_version": (3, 0, 0, 0),
    "flags_mask": 0,
    "flags": 0,
    "os": 0x4,  # 32-bit Windows
    "type": 0x1,  # application
    "subtype": 0,
    "date": (0, 0),
}

# (key, value) of every node below the root, in order; None for a node
# without a value.
TREE = (
    ("StringFileInfo", None, (
        ("040904E4", None, (
            ("FileDescription", "DLL for R package `quenfold'", ()),
            ("FileVersion", "1.1.2", ()),
            ("Compiled under R Version", "2.3.0 (2006-04-24)", ()),
            ("Project info", "https://www.r-project.org", ()),
        )),
    )),
    ("VarFileInfo", None, (
        ("Translation", (0x0409, 0x04E4), ()),
    )),
)


def align4(offset):
    return (offset + 3) & ~3


def parse_node(blob, offset):
    """One version-resource node: (key, value bytes, type, children), and the
    offset after it."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, offset)
    end = offset + length
    pos = offset + 6
    key_end = pos
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[pos:key_end].decode("utf-16-le")
    pos = align4(key_end + 2)
    size = value_length * 2 if kind == 1 else value_length  # text values count in words
    value = blob[pos:pos + size]
    pos = align4(pos + size)
    children = []
    while pos < end:
        child, pos = parse_node(blob, pos)
        children.append(child)
        pos = align4(pos)
    if pos != align4(end):
        raise ValueError(f"node {key!r} overruns its length")
    return (key, value, kind, children), end


def text(value):
    """A text value: UTF-16 with exactly one terminating NUL."""
    s = value.decode("utf-16-le")
    if not s.endswith("\0") or "\0" in s[:-1]:
        raise ValueError(f"text value {s!r} is not one terminated string")
    return s[:-1]


def check_tree(nodes, expected, path, errors):
    keys = [n[0] for n in nodes]
    want = [e[0] for e in expected]
    if keys != want:
        errors.append(f"{path or 'root'}: children {keys}, expected {want}")
        return
    for (key, value, kind, children), (wkey, wvalue, wchildren) in zip(nodes, expected):
        where = f"{path}/{key}"
        if wvalue is None:
            if value:
                errors.append(f"{where}: unexpected value {value!r}")
        elif isinstance(wvalue, str):
            try:
                got = text(value) if kind == 1 else None
            except ValueError as e:
                errors.append(f"{where}: {e}")
                continue
            if got != wvalue:
                errors.append(f"{where}: {got!r}, expected {wvalue!r}")
        else:
            got = struct.unpack(f"<{len(value) // 2}H", value) if kind == 0 else None
            if got != wvalue:
                errors.append(f"{where}: {got}, expected {tuple(hex(v) for v in wvalue)}")
        check_tree(children, wchildren, where, errors)


def check_fixed(value, errors):
    if len(value) != 52:
        errors.append(f"fixed file info has {len(value)} bytes, expected 52")
        return
    f = struct.unpack("<13I", value)
    got = {
        "signature": f[0],
        "struct_version": f[1],
        "file_version": (f[2] >> 16, f[2] & 0xFFFF, f[3] >> 16, f[3] & 0xFFFF),
        "product_version": (f[4] >> 16, f[4] & 0xFFFF, f[5] >> 16, f[5] & 0xFFFF),
        "flags_mask": f[6],
        "flags": f[7],
        "os": f[8],
        "type": f[9],
        "subtype": f[10],
        "date": (f[11], f[12]),
    }
    for k, v in FIXED.items():
        if got[k] != v:
            errors.append(f"fixed file info {k}: {got[k]}, expected {v}")


def main(dll, expected_path):
    with open(expected_path) as f:
        expected = {l.strip() for l in f if l.strip() and not l.startswith("#")}
    pe = pefile.PE(dll)
    errors = []

    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        errors.append(f"machine {pe.FILE_HEADER.Machine:#x}, expected x86-64")
    if not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
        errors.append("not a DLL")

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is None:
        print(f"FAIL {dll}: no export table")
        return 1
    recorded = pe.get_string_at_rva(exports.struct.Name)
    if recorded != DLL_NAME:
        errors.append(f"export table records {recorded!r}, expected {DLL_NAME!r}")
    names = set()
    for sym in exports.symbols:
        if sym.name is None:
            errors.append(f"ordinal {sym.ordinal} is exported without a name")
            continue
        if sym.forwarder is not None:
            errors.append(f"{sym.name.decode()} is forwarded to {sym.forwarder.decode()}")
        names.add(sym.name.decode())
    if exports.struct.NumberOfFunctions != exports.struct.NumberOfNames:
        errors.append(f"{exports.struct.NumberOfFunctions} exported functions, "
                      f"{exports.struct.NumberOfNames} names")
    for n in sorted(expected - names):
        errors.append(f"{n} is not exported")
    for n in sorted(names - expected):
        errors.append(f"{n} is exported but not expected")

    imports = sorted(i.dll.decode() for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    for name in imports:
        low = name.lower()
        if low not in SYSTEM_DLLS and not low.startswith("api-ms-win-crt-"):
            errors.append(f"imports {name}, which is not a system DLL")

    types = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    resources = [(t.id, e.id, [l.data for l in e.directory.entries])
                 for t in types for e in t.directory.entries]
    version_type = pefile.RESOURCE_TYPE["RT_VERSION"]
    if len(resources) != 1 or resources[0][0] != version_type or len(resources[0][2]) != 1:
        errors.append(f"resources {[(t, i, len(l)) for t, i, l in resources]}, "
                      f"expected one version record")
    else:
        data = resources[0][2][0].struct
        blob = pe.get_data(data.OffsetToData, data.Size)
        (key, value, kind, children), end = parse_node(blob, 0)
        if key != "VS_VERSION_INFO" or kind != 0:
            errors.append(f"version record root {key!r} of type {kind}")
        if align4(end) != align4(len(blob)):
            errors.append(f"version record is {end} bytes in a resource of {len(blob)}")
        check_fixed(value, errors)
        check_tree(children, TREE, "", errors)

    for e in errors:
        print(f"FAIL {dll}: {e}")
    if not errors:
        print(f"{dll}: {len(names)} exports by name, recorded as {recorded.decode()}; "
              f"imports {', '.join(imports)}; version record as expected")
    return 1 if errors else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
