#!/usr/bin/env python3
"""Compares the tables of virtual operations that MinGW's GCC builds for the
component with the tables a host built by Microsoft's compiler calls.

  check_layout.py MSVC_DUMP GCC_DUMP...

MSVC_DUMP is clang's -fdump-vtable-layouts -fdump-record-layouts-simple
output for the Microsoft-layout host (tests/windows/MsvcHost.cpp, clang in
Microsoft mode); each GCC_DUMP is GCC's -fdump-lang-class output for a
translation unit of the component compiled by MinGW. Prints every table slot
by slot; exit status 1 when any slot, or the value record's size, differs.

The host reaches each base of the component through that base's own table,
so the component's table for each base must list that base's operations at
the host's positions. For the host's own objects the component calls a few
operations by position; those must sit where the host has them.
"""
import re
import subprocess
import sys

DESTRUCTOR = "<destructor>"

# The component's class and which of its tables (in GCC's order: the primary
# one, then one per further base) the host calls through which of its bases.
COMPONENT = ("CAddInNative", ["IInitDoneBase", "ILanguageExtenderBase", "LocaleBase"])
# The host's objects: the component's probe class and the host's interface.
HOST_OBJECTS = [("ProbeMemoryManager", "IMemoryManager"), ("ProbeConnection", "IAddInDefBase")]


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def operation_name(text):
    """The bare operation name of an entry, or DESTRUCTOR."""
    if "~" in text or "deletingDestructor" in text or "[scalar deleting]" in text:
        return DESTRUCTOR
    text = re.sub(r"\(.*$", "", text)  # drop the parameter list
    return text.split("::")[-1].strip()


def parse_msvc(path):
    tables, records = {}, {}
    current = None
    lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
    for i, line in enumerate(lines):
        header = re.match(r"^VFTable for '([^']+)' \((\d+) entries\)\.$", line)
        if header:
            current = header.group(1)
            tables[current] = []
            continue
        entry = re.match(r"^\s+(\d+) \| (.*)$", line)
        if current is not None and entry:
            tables[current].append(operation_name(entry.group(2)))
            continue
        if line.strip() == "" or line.startswith("VFTable indices"):
            current = None
        record = re.match(r"^Type: struct (\w+)$", line)
        if record:
            size = re.search(r"Size:(\d+)", " ".join(lines[i:i + 6]))
            align = re.search(r"Alignment:(\d+)", " ".join(lines[i:i + 6]))
            if size and align:
                records[record.group(1)] = (int(size.group(1)) // 8, int(align.group(1)) // 8)
    return tables, records


def parse_gcc(paths):
    """{class: [[operation names of one table], ...]} and {class: (size, align)}."""
    raw, records = {}, {}
    for path in paths:
        lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
        current = None
        for i, line in enumerate(lines):
            header = re.match(r"^Vtable for (\w+)$", line)
            if header:
                current = header.group(1)
                raw[current] = []
                continue
            entry = re.match(r"^\d+\s+\(int \(\*\)\(\.\.\.\)\)(.*)$", line)
            if current is not None and entry:
                raw[current].append(entry.group(1).strip())
                continue
            if current is not None and line.strip() == "":
                current = None
            record = re.match(r"^Class (\w+)$", line)
            if record and i + 1 < len(lines):
                sizes = re.match(r"^\s+size=(\d+) align=(\d+)", lines[i + 1])
                if sizes:
                    records[record.group(1)] = (int(sizes.group(1)), int(sizes.group(2)))
    mangled = sorted({e.split("::", 1)[1] for v in raw.values() for e in v
                      if "::_Z" in e})
    names = demangle(mangled)
    tables = {}
    for cls, entries in raw.items():
        groups = []
        k = 0
        while k < len(entries):
            # Each table starts with its offset to the top and the type information.
            if re.fullmatch(r"-?\d+", entries[k]) and k + 1 < len(entries) and "_ZTI" in entries[k + 1]:
                groups.append([])
                k += 2
                continue
            entry = entries[k]
            if "::_Z" in entry:
                entry = names.get(entry.split("::", 1)[1], entry)
            groups[-1].append(operation_name(entry))
            k += 1
        tables[cls] = groups
    return tables, records


def compare(label, host, component, whole):
    """Prints both tables side by side; whole: every host slot must match."""
    ok = True
    print(f"{label}:")
    for slot in range(max(len(host), len(component))):
        theirs = host[slot] if slot < len(host) else "-"
        ours = component[slot] if slot < len(component) else "-"
        if whole:
            matters = slot < len(host)
        else:
            # Only the operations the component calls, and the destructor slot
            # that decides where they land.
            matters = theirs == ours or ours == DESTRUCTOR or theirs == DESTRUCTOR or (
                ours in host and ours != "-")
        good = theirs == ours or not matters
        ok &= good
        print(f"  {slot:2} host {theirs:22} component {ours:22} {'ok' if good else 'DIFFERS'}")
    return ok


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    msvc, msvc_records = parse_msvc(sys.argv[1])
    gcc, gcc_records = parse_gcc(sys.argv[2:])
    ok = True

    cls, bases = COMPONENT
    if cls not in gcc:
        print(f"no table of {cls} in the GCC dump")
        return 1
    groups = gcc[cls]
    for index, base in enumerate(bases):
        if base not in msvc or index >= len(groups):
            print(f"missing: the host's {base} or the component's table {index}")
            ok = False
            continue
        component = groups[index]
        if index == 0:
            # GCC appends the other bases' operations to the first table;
            # the host never calls past its own entries there.
            component = component[:len(msvc[base])] + (["-"] if len(component) < len(msvc[base]) else [])
        ok &= compare(f"{base} (the {['first', 'second', 'third'][index]} base)", msvc[base],
                      component, whole=True)

    for probe, interface in HOST_OBJECTS:
        if probe not in gcc or interface not in msvc:
            print(f"missing: {probe} or the host's {interface}")
            ok = False
            continue
        ok &= compare(f"{interface} (the host's object)", msvc[interface], gcc[probe][0],
                      whole=False)

    theirs = msvc_records.get("tVariant")
    ours = gcc_records.get("_tVariant")
    good = theirs is not None and theirs == ours
    print(f"value record: host {theirs} component {ours} (size, alignment) {'ok' if good else 'DIFFERS'}")
    ok &= good

    print("layout: the same as the host's" if ok else "layout: DIFFERS from the host's")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
