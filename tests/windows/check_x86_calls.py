#!/usr/bin/env python3
"""Reads a built kv_exchange_32.dll (with its symbols) and checks, for every
entry of the component's three tables at the position a host built by
Microsoft's compiler calls, how the function returns and where it finds the
object:

  check_x86_calls.py DLL

An operation must be stdcall: it pops the object pointer and its arguments,
4 bytes each (ret 4 + 4 x arguments). The destructor entry is thiscall: the
object comes in ECX and only the flags are popped (ret 4). The tables of the
second and third base hold thunks that move the object pointer from that
base's subobject to the whole object: for a stdcall entry on the stack (the
first argument), for the destructor in ECX. Prints one line per entry; exit
status 1 when any entry differs.
"""
import re
import subprocess
import sys

OBJDUMP = "i686-w64-mingw32-objdump"
NM = "i686-w64-mingw32-nm"

# Each base's table as the host calls it: (operation, number of arguments),
# the destructor first. The base's offset in the object is 4 bytes per base
# before it, each base holding only its table pointer.
TABLES = [
    ("IInitDoneBase", 0, [("deletingDestructor", None), ("Init", 1), ("setMemManager", 1),
                          ("GetInfo", 0), ("Done", 0)]),
    ("ILanguageExtenderBase", 4, [
        ("deletingDestructor", None), ("RegisterExtensionAs", 1), ("GetNProps", 0), ("FindProp", 1),
        ("GetPropName", 2), ("GetPropVal", 2), ("SetPropVal", 2), ("IsPropReadable", 1),
        ("IsPropWritable", 1), ("GetNMethods", 0), ("FindMethod", 1), ("GetMethodName", 2),
        ("GetNParams", 1), ("GetParamDefValue", 3), ("HasRetVal", 1), ("CallAsProc", 3),
        ("CallAsFunc", 4)]),
    ("LocaleBase", 8, [("deletingDestructor", None), ("SetLocale", 1)]),
]


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


class Dll:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        self.sections = []
        for m in re.finditer(r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                             run(OBJDUMP, "-h", path), re.M):
            self.sections.append((int(m.group(3), 16), int(m.group(2), 16), int(m.group(4), 16)))
        self.symbols = {}
        for line in run(NM, path).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TtRr":
                self.symbols.setdefault(parts[2], int(parts[0], 16))
        self.starts = sorted({a for n, a in self.symbols.items() if not n.startswith(".")})

    def word(self, address):
        for vma, size, offset in self.sections:
            if vma <= address < vma + size:
                at = offset + address - vma
                return int.from_bytes(self.data[at:at + 4], "little")
        raise ValueError(f"{address:#x} is in no section")

    def name(self, address):
        names = [n for n, a in self.symbols.items() if a == address and not n.startswith(".")]
        return min(names, key=len) if names else f"{address:#x}"

    def body(self, address):
        """The instructions from `address` to the next symbol, as (mnemonic, operands)."""
        later = [a for a in self.starts if a > address]
        end = later[0] if later else address + 0x1000
        text = run(OBJDUMP, "-d", "--no-show-raw-insn", f"--start-address={address:#x}",
                   f"--stop-address={end:#x}", self.path)
        out = []
        for line in text.splitlines():
            m = re.match(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
            if m:
                out.append((m.group(1), m.group(2).split("#")[0].strip()))
        return out


def pops(dll, address, depth=0):
    """The set of byte counts the function pops on return, following tail jumps."""
    counts = set()
    for mnemonic, operands in dll.body(address):
        if mnemonic.startswith("ret"):
            counts.add(int(operands.lstrip("$"), 16) if operands else 0)
        elif mnemonic == "jmp" and depth < 2:
            target = re.match(r"^([0-9a-f]+) <", operands)
            if target and int(target.group(1), 16) in dll.starts and int(target.group(1), 16) != address:
                if int(target.group(1), 16) not in range(address, address + 0x1000):
                    counts |= pops(dll, int(target.group(1), 16), depth + 1)
    return counts


def adjustment(dll, address):
    """How a thunk moves the object pointer: 'stack -N', 'ecx -N' or 'none'."""
    for mnemonic, operands in dll.body(address)[:6]:
        stack = re.match(r"^\$0x([0-9a-f]+),0x4\(%esp\)$", operands)
        if mnemonic in ("subl", "sub") and stack:
            return f"stack -{int(stack.group(1), 16)}"
        if mnemonic in ("addl", "add") and re.match(r"^\$0xf+[0-9a-f]+,0x4\(%esp\)$", operands):
            return "stack (added)"
        ecx = re.match(r"^-0x([0-9a-f]+)\(%ecx\),", operands)
        if mnemonic == "lea" and ecx:
            return f"ecx -{int(ecx.group(1), 16)}"
        if mnemonic in ("sub", "subl", "add", "addl") and operands.endswith(",%ecx"):
            return "ecx"
    return "none"


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    dll = Dll(sys.argv[1])
    table = dll.symbols.get("__ZTV12CAddInNative")
    if table is None:
        print("no table of CAddInNative among the DLL's symbols (a stripped DLL?)")
        return 1
    ok = True
    at = table
    for base, offset, entries in TABLES:
        # Each of GCC's tables starts with its offset to the top and the type.
        top = dll.word(at)
        top = top - (1 << 32) if top >= 1 << 31 else top
        at += 8
        print(f"{base} (offset to the top {top}):")
        if top != -offset:
            print(f"  expected the offset to the top -{offset}")
            ok = False
        for slot, (operation, arguments) in enumerate(entries):
            target = dll.word(at + 4 * slot)
            name = dll.name(target)
            expected = 4 if arguments is None else 4 + 4 * arguments
            counts = pops(dll, target)
            good = counts == {expected}
            how = ""
            if offset:
                moved = adjustment(dll, target)
                wanted = f"ecx -{offset}" if arguments is None else f"stack -{offset}"
                # A thunk whose body GCC copied need not move a pointer it never reads.
                good &= moved == wanted or (moved == "none" and arguments is not None and
                                            "%ecx" not in " ".join(o for _, o in dll.body(target)[:8]))
                how = f", object pointer: {moved}"
            ok &= good
            convention = "thiscall" if arguments is None else "stdcall"
            print(f"  {slot:2} {operation:20} {convention:8} pops {sorted(counts)} (expected {expected})"
                  f"{how} {'ok' if good else 'DIFFERS'}  {name}")
        at += 4 * len(entries)
        if base == "IInitDoneBase":
            # GCC appends the other bases' overriders to the first table.
            while dll.word(at) not in (0, (1 << 32) - 4):
                at += 4
    print("x86 calls: as the host makes them" if ok else "x86 calls: DIFFER from the host's")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
