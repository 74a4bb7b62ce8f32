"""The Windows stage's two helpers.

    windows_abi.py def INCLUDE DLL             a module-definition (.def) listing for DLL
    windows_abi.py check PYD INCLUDE STABLE_ABI SOURCES
                                               the export/import check of a linked .pyd

Both read the functions and data that CPython's headers under INCLUDE
declare for export (PyAPI_FUNC, PyAPI_DATA). The .def lists all of them,
internal headers included, so that dlltool can make an import library from
it and the link itself never decides what is allowed; the check does.

The rule the check applies to every symbol the module imports from the
Python DLL: the symbol is public API when it is declared in a public header
(anywhere under INCLUDE except INCLUDE/internal/), and, when its name begins
with an underscore, when it is also either part of the stable ABI (listed in
Misc/stable_abi.toml, which includes the ABI-only helpers that the limited
API's macros call) or not named anywhere in the module's own sources, that
is, reached only through a public header's macro or inline function (as
Py_DECREF reaches _Py_Dealloc and PyObject_Vectorcall reaches
_PyObject_MakeTpCall). The exceptions are listed in FORMERLY_PRIVATE: a
private function that a later CPython made public under another name, which
the sources may name only in src/core/, behind the interface that says what
it means. The module must also export exactly one symbol,
PyInit_loggerModule, and import from no DLL other than the Python DLL and
the system's own (no MinGW runtime DLL, which a user would not have).
"""

import pathlib
import re
import subprocess
import sys

DECLARATION = re.compile(r"\bPyAPI_(FUNC|DATA)\s*\(")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
# Private functions the sources may name in the core, each with the public
# name that replaced it.
FORMERLY_PRIVATE = {
    "_PyThreadState_UncheckedGet": "PyThreadState_GetUnchecked, public from 3.13",
    "_PyTime_GetSystemClock": "PyTime_Time, public from 3.13",
    "_PyTime_AsSecondsDouble": "PyTime_AsSecondsDouble, public from 3.13",
}
# What a Windows program may import besides the Python DLL: the C runtime
# (the older msvcrt.dll that MinGW-w64 links by default, or the universal
# CRT) and the Windows API DLLs that every installation has.
SYSTEM_DLLS = re.compile(r"(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|advapi32|user32|ws2_32)\.dll",
                         re.I)


def declarations(include):
    """{name: (kind, header path relative to include)} for every exported declaration."""
    found = {}
    for header in sorted(include.rglob("*.h")):
        text = COMMENT.sub(" ", header.read_text(encoding="utf-8", errors="replace"))
        for match in DECLARATION.finditer(text):
            # Skip the balanced parentheses of the declared type.
            depth, i = 1, match.end()
            while depth and i < len(text):
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            if depth:
                continue
            rest = text[i:i + 400]
            name = None
            if match.group(1) == "FUNC":
                # The identifier followed by "(", past attribute macros.
                call = re.match(r"[\s\w*]*?([A-Za-z_]\w*)\s*\(", rest)
                name = call.group(1) if call else None
            else:
                ident = IDENTIFIER.search(rest)
                name = ident.group(0) if ident else None
            if name and name != "PyAPI_FUNC" and name != "PyAPI_DATA":
                rel = header.relative_to(include).as_posix()
                kind = "DATA" if match.group(1) == "DATA" else "FUNC"
                # A public declaration wins over an internal one.
                if name not in found or found[name][1].startswith("internal/"):
                    found[name] = (kind, rel)
    return found


def write_def(include, dll):
    print(f"LIBRARY {dll}")
    print("EXPORTS")
    for name, (kind, _) in sorted(declarations(include).items()):
        print(f"    {name} DATA" if kind == "DATA" else f"    {name}")


def pe_tables(pyd):
    """(exported names, {dll name: [imported names]}) from objdump's listing."""
    listing = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(pyd)], check=True,
                             capture_output=True, text=True).stdout
    exports, imports, dll = [], {}, None
    in_exports = False
    for line in listing.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_exports = True
            continue
        if in_exports:
            entry = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if entry:
                exports.append(entry.group(1))
                continue
            in_exports = False
        named = re.match(r"\s*DLL Name: (\S+)", line)
        if named:
            dll = named.group(1)
            imports.setdefault(dll, [])
            continue
        if dll:
            symbol = re.match(r"\s*[0-9a-f]+\s+[0-9a-f]+\s+(\S+)\s*$", line)
            if symbol:
                imports[dll].append(symbol.group(1))
            elif not line.strip():
                dll = None
    return exports, imports


def stable_abi_names(toml_path):
    text = pathlib.Path(toml_path).read_text(encoding="utf-8")
    return set(re.findall(r"^\[(?:function|data)\.(\w+)\]", text, re.M))


def check(pyd, include, stable_abi, sources):
    include = pathlib.Path(include)
    declared = declarations(include)
    stable = stable_abi_names(stable_abi)
    # {underscore name: the source files, relative to `sources`, that name it}
    named_in_sources = {}
    for source in sorted(pathlib.Path(sources).rglob("*.[ch]pp")):
        relative = source.relative_to(sources).as_posix()
        for name in set(re.findall(r"\b_\w+", source.read_text(encoding="utf-8"))):
            named_in_sources.setdefault(name, set()).add(relative)

    exports, imports = pe_tables(pyd)
    python_dlls = [d for d in imports if re.fullmatch(r"python3\d+\.dll", d, re.I)]
    problems = []
    if exports != ["PyInit_loggerModule"]:
        problems.append(f"exports {exports}, expected only PyInit_loggerModule")
    if len(python_dlls) != 1:
        problems.append(f"imports from Python DLLs {python_dlls}, expected exactly one")
    for dll in imports:
        if dll not in python_dlls and not SYSTEM_DLLS.fullmatch(dll):
            problems.append(f"imports from {dll}, which is neither Python's nor the system's")

    python_imports = sorted(set().union(*(imports[d] for d in python_dlls))) if python_dlls else []
    for name in python_imports:
        kind, header = declared.get(name, (None, None))
        if header is None:
            problems.append(f"{name}: declared in no CPython header")
        elif header.startswith("internal/"):
            problems.append(f"{name}: declared only in the internal header {header}")
        elif name.startswith("_") and name not in stable and name in named_in_sources:
            outside_core = sorted(f for f in named_in_sources[name] if not f.startswith("core/"))
            if name not in FORMERLY_PRIVATE:
                problems.append(f"{name}: private ({header}) and named in the module's sources")
            elif outside_core:
                problems.append(f"{name}: named outside src/core/, in {', '.join(outside_core)}")
            else:
                print(f"  {name}: private in {header}, named in src/core/ only "
                      f"(now {FORMERLY_PRIVATE[name]})")

    underscored = [n for n in python_imports if n.startswith("_")]
    print(f"{pyd}: exports {exports}")
    for dll, names in sorted(imports.items()):
        print(f"  imports {len(names)} symbols from {dll}")
    print(f"  {len(python_imports)} Python symbols, {len(underscored)} of them with a leading "
          f"underscore: {' '.join(underscored)}")
    for problem in problems:
        print(f"  FAIL {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["def"] and len(sys.argv) == 4:
        write_def(pathlib.Path(sys.argv[2]), sys.argv[3])
    elif sys.argv[1:2] == ["check"] and len(sys.argv) == 6:
        sys.exit(check(*sys.argv[2:]))
    else:
        sys.exit(__doc__)
