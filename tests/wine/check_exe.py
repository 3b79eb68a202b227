#!/usr/bin/env python3
"""Checks the Windows window's program file, vantor2.exe, as a PE file read here: a
GUI-subsystem 64-bit program that imports only the system's own DLLs, with its icon
(16, 32 and 48 pixels, the 32-pixel one in 16 colours), its version resource (2.5.0,
"Vantor 2") and its manifest (common controls version 6, run as the invoking user,
DPI-aware; parsed as XML).

    check_exe.py VANTOR2.EXE VERSION
    check_exe.py --console VANTOR2-CLI.EXE

With --console it checks the console program instead: a console-subsystem 64-bit program
that imports only the system's own DLLs, those of the port listing (setupapi, cfgmgr32)
and the system's ODBC (odbc32, for --log odbc:), and none of the compiler's runtime DLLs,
which the ZIP does not carry.

Exit 0 when every check holds; 1 with one line per failed check on stderr.
"""

import re
import struct
import sys
import xml.etree.ElementTree as ET

# The window's: setupapi for the name the Device Manager shows for a port's device.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "comdlg32.dll", "msvcrt.dll",
               "advapi32.dll", "shell32.dll", "ole32.dll", "setupapi.dll"}
# The console program's too: the port listing, and the system's ODBC for --log odbc:.
CONSOLE_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "setupapi.dll", "cfgmgr32.dll", "odbc32.dll"}
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        directories = opt + 112  # PE32+
        self.dirs = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(sections):
            at = opt + optional_size + 40 * i
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rawptr
        raise ValueError(f"RVA {rva:#x} in no section")

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self):
        rva, _ = self.dirs[1]
        names, at = [], self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, at)
            if not any(entry):
                return names
            names.append(self.cstring(entry[3]))
            at += 20

    def resources(self):
        """{(type, name): bytes} of the resource tree (first language of each)."""
        base_rva, _ = self.dirs[2]
        base = self.offset(base_rva)
        found = {}

        def walk(at, path):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                key = path + (ident if not ident & 0x80000000 else f"name@{ident & 0x7FFFFFFF}",)
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), key)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    found.setdefault(key[:2], self.data[self.offset(rva):self.offset(rva) + size])

        walk(base, ())
        return found


def check(path, version):
    problems = []
    with open(path, "rb") as f:
        pe = Pe(f.read())
    if pe.machine != 0x8664 or pe.magic != 0x20B:
        problems.append("not a 64-bit (x86-64) program")
    if pe.subsystem != 2:
        problems.append(f"subsystem {pe.subsystem}, not the GUI subsystem (2)")
    foreign = [n for n in pe.imports() if n.lower() not in SYSTEM_DLLS]
    if foreign:
        problems.append("imports DLLs that are not the system's: " + ", ".join(foreign))

    res = pe.resources()
    groups = [data for (kind, _), data in res.items() if kind == RT_GROUP_ICON]
    if len(groups) != 1:
        problems.append(f"{len(groups)} icon groups, expected one")
    else:
        _, kind, count = struct.unpack_from("<HHH", groups[0], 0)
        images = sorted(struct.unpack_from("<BBBBHHIH", groups[0], 6 + 14 * i) for i in range(count))
        sizes = [(w or 256, h or 256, bits) for w, h, _, _, _, bits, _, _ in images]
        if sizes != [(16, 16, 32), (32, 32, 4), (48, 48, 32)]:
            problems.append(f"icon images (width, height, bits) {sizes}")
        if sum(1 for (k, _) in res if k == RT_ICON) != count:
            problems.append("icon group and icon images do not match")

    versions = [data for (kind, _), data in res.items() if kind == RT_VERSION]
    if len(versions) != 1:
        problems.append("no version resource")
    else:
        blob = versions[0]
        fixed = blob.find(struct.pack("<I", 0xFEEF04BD))
        ms, ls = struct.unpack_from("<II", blob, fixed + 8)
        numbers = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        if numbers != version + ".0":
            problems.append(f"file version {numbers}, expected {version}.0")
        text = blob.decode("utf-16-le", errors="replace")
        for key, value in (("ProductName", "Vantor 2"), ("FileDescription", "Vantor 2"),
                           ("FileVersion", version), ("ProductVersion", version)):
            if not re.search(key + "\0+" + re.escape(value) + "\0", text):
                problems.append(f"version resource: {key} is not {value!r}")

    manifests = [data for (kind, _), data in res.items() if kind == RT_MANIFEST]
    if len(manifests) != 1:
        problems.append("no manifest")
    else:
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "ws": "http://schemas.microsoft.com/SMI/2005/WindowsSettings"}
        root = ET.fromstring(manifests[0])
        controls = [a.attrib for a in root.iterfind("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)]
        if not any(a.get("name") == "Microsoft.Windows.Common-Controls" and a.get("version") == "6.0.0.0"
                   for a in controls):
            problems.append("manifest: no dependency on common controls 6.0.0.0")
        level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
        if level is None or level.get("level") != "asInvoker":
            problems.append("manifest: not run as the invoking user")
        aware = root.find("v3:application/v3:windowsSettings/ws:dpiAware", ns)
        if aware is None or aware.text.strip().lower() != "true":
            problems.append("manifest: not DPI-aware")
    return problems


def check_console(path):
    problems = []
    with open(path, "rb") as f:
        pe = Pe(f.read())
    if pe.machine != 0x8664 or pe.magic != 0x20B:
        problems.append("not a 64-bit (x86-64) program")
    if pe.subsystem != 3:
        problems.append(f"subsystem {pe.subsystem}, not the console subsystem (3)")
    foreign = [n for n in pe.imports() if n.lower() not in CONSOLE_DLLS]
    if foreign:
        problems.append("imports DLLs that are not the system's: " + ", ".join(foreign))
    return problems


def main(argv):
    if len(argv) == 2 and argv[0] == "--console":
        problems = check_console(argv[1])
        for p in problems:
            print("vantor2-cli.exe: " + p, file=sys.stderr)
        if not problems:
            print(f"{argv[1]}: console subsystem, system DLLs only")
        return 1 if problems else 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[0], argv[1])
    for p in problems:
        print("vantor2.exe: " + p, file=sys.stderr)
    if not problems:
        print(f"{argv[0]}: GUI subsystem, system DLLs only, icon, version {argv[1]} and manifest in place")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
