#!/usr/bin/python3
"""The release binaries as a station receives them, read through pefile.

  check-pe.py imports [--starts-threads NAME]... [--environment NAME:FUNCTION]... BINARY...
      every import from a Windows system DLL (or the release's own DLLs),
      on the XP SP3 allowlist (scripts/xp-sp3-imports.txt, or the file in
      KTN_IMPORT_ALLOWLIST); no thread-control function; the [starts-threads]
      entries only in the binaries named by --starts-threads; in a DLL no
      function that reads the process environment, besides the ones named by
      --environment; OS and subsystem version 5.1 (Windows XP).
  check-pe.py symbols SOURCE_PREFIX SYMBOLS_DIR BINARY...
      no debug section and no symbol table; a .gnu_debuglink naming
      SYMBOLS_DIR/<file>.debug with its CRC; the same build ID (CodeView
      signature) as that file; a known function's address, taken from the
      shipped binary, resolves through it (addr2line) to the function, a
      source file of this tree and a line: every export of a DLL, a
      program's main. SOURCE_PREFIX is the name that the debug information
      gives this tree (-ffile-prefix-map).
  check-pe.py version VERSION PRODUCT_VERSION PRODUCT_NAME BINARY...
      the version resource says the release's file version (binary and text,
      four parts), its product version text (with the commit), the one
      product name, VFT_APP or VFT_DLL, and the file's own name.

  check-pe.py processor SYMBOLS_DIR BINARY...
      what runs on the i686 baseline: every instruction beyond it (on the
      MMX or SSE registers, or one of SSE's fences, prefetches and
      non-temporal stores) lies in a function compiled for SSE2 on purpose,
      whose name says sse2 (ktn::hex::sse2, the text cipher's Sse2Forms; or
      what KTN_SSE2_NAME says), and which runs only after cpuid said the
      processor has SSE2. The functions come from SYMBOLS_DIR/<file>.debug,
      the instructions from objdump of the binary itself.

The system's python3 (/usr/bin) runs it: python3-pefile is a Debian package.
"""

import bisect
import os
import re
import struct
import subprocess
import sys
import zlib

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
BINUTILS = os.environ.get("KTN_BINUTILS_PREFIX", "i686-w64-mingw32-")
ADDR2LINE = BINUTILS + "addr2line"

# The release's own DLLs: their exports are the project's.
OWN_DLLS = {"KTNLINK.DLL", "VELMORA.DLL"}
# Named in the failure so that nobody adds them to the list by mistake.
THREAD_CONTROL = {"SuspendThread", "ResumeThread", "GetThreadContext", "SetThreadContext",
                  "TerminateThread", "Wow64SuspendThread", "QueueUserAPC"}
# What reads (or changes) the process environment: the system's functions
# and the C runtime's.
ENVIRONMENT = {
    "GetEnvironmentVariableA", "GetEnvironmentVariableW", "GetEnvironmentStrings",
    "GetEnvironmentStringsA", "GetEnvironmentStringsW", "ExpandEnvironmentStringsA",
    "ExpandEnvironmentStringsW", "SetEnvironmentVariableA", "SetEnvironmentVariableW",
    "getenv", "_wgetenv", "getenv_s", "_wgetenv_s", "_dupenv_s", "_wdupenv_s", "_putenv",
    "_wputenv", "_putenv_s", "_wputenv_s", "_environ", "_wenviron", "__p__environ",
    "__p__wenviron", "__initenv", "__winitenv", "__p___initenv", "__p___winitenv",
    "_searchenv", "_wsearchenv", "_searchenv_s", "_wsearchenv_s",
}
VFT_APP, VFT_DLL = 1, 2


def fail(tool, name, text):
    print(f"check-pe {tool}: {name}: {text}", file=sys.stderr)


def load(path):
    return pefile.PE(path, fast_load=False)


def coff_strings(pe):
    """The COFF string table after the symbol table (long section and
    symbol names), or b"" when there is none."""
    header = pe.FILE_HEADER
    if header.PointerToSymbolTable == 0:
        return b""
    at = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
    data = pe.__data__
    if at + 4 > len(data):
        return b""
    size = struct.unpack_from("<I", data, at)[0]
    return bytes(data[at:at + size])


def long_name(strings, raw):
    """A section or symbol name: 8 bytes, or "/offset" into the string table."""
    name = raw.rstrip(b"\0").decode("latin-1")
    if name.startswith("/") and name[1:].isdigit() and strings:
        offset = int(name[1:])
        return strings[offset:strings.index(b"\0", offset)].decode("latin-1")
    return name


def sections(pe):
    strings = coff_strings(pe)
    return {long_name(strings, s.Name): s for s in pe.sections}


def read_allowlist(path):
    allowed, threads = set(), set()
    target = allowed
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if fields[0] == "[starts-threads]":
                target = threads
                continue
            target.add((fields[0].upper(), fields[1]))
    return allowed, threads


def imports_of(pe):
    result = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode("latin-1").upper()
        for symbol in entry.imports:
            name = symbol.name.decode("latin-1") if symbol.name else f"#{symbol.ordinal}"
            result.append((dll, name))
    return result


def check_imports(args):
    allowlist = os.environ.get("KTN_IMPORT_ALLOWLIST", os.path.join(HERE, "xp-sp3-imports.txt"))
    allowed, threads = read_allowlist(allowlist)
    may_start_threads, may_read, binaries = set(), set(), []
    while args:
        if args[0] == "--starts-threads" and len(args) > 1:
            may_start_threads.add(args[1])
            args = args[2:]
        elif args[0] == "--environment" and len(args) > 1 and ":" in args[1]:
            may_read.add(tuple(args[1].split(":", 1)))
            args = args[2:]
        else:
            binaries.append(args[0])
            args = args[1:]
    if not binaries:
        sys.exit("usage: check-pe.py imports [--starts-threads NAME]... "
                 "[--environment NAME:FUNCTION]... BINARY...")
    status = 0
    for path in binaries:
        name = os.path.basename(path)
        try:
            pe = load(path)
        except (OSError, pefile.PEFormatError) as error:
            fail("imports", name, f"not readable as a PE file: {error}")
            status = 1
            continue
        imports = imports_of(pe)
        if not imports:
            fail("imports", name, "no import table found")
            status = 1
            continue
        is_dll = name.lower().endswith(".dll")
        bad = []
        for dll, function in imports:
            if dll in OWN_DLLS:
                continue
            if function in THREAD_CONTROL:
                bad.append(f"{dll}!{function} (thread control)")
            elif is_dll and function in ENVIRONMENT and (name, function) not in may_read:
                bad.append(f"{dll}!{function} (reads the environment)")
            elif (dll, function) in threads:
                if name not in may_start_threads:
                    bad.append(f"{dll}!{function} (starts a thread)")
            elif (dll, function) not in allowed:
                bad.append(f"{dll}!{function}")
        optional = pe.OPTIONAL_HEADER
        os_version = f"{optional.MajorOperatingSystemVersion}.{optional.MinorOperatingSystemVersion}"
        subsystem = f"{optional.MajorSubsystemVersion}.{optional.MinorSubsystemVersion}"
        if os_version != "5.1" or subsystem != "5.1":
            fail("imports", name,
                 f"OS version {os_version}, subsystem version {subsystem}; want 5.1 (Windows XP)")
            status = 1
        if bad:
            fail("imports", name, "imports what Windows XP SP3 or the allowlist does not allow:\n  "
                 + "\n  ".join(bad))
            status = 1
        else:
            dlls = " ".join(sorted({dll for dll, _ in imports}))
            print(f"check-pe imports: {name}: {len(imports)} imports from {dlls}, on the allowlist; "
                  f"OS 5.1" + ("; reads no environment" if is_dll else ""))
    return status


def build_id(pe):
    """The CodeView record of the debug directory (RSDS, GUID, age), or None."""
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_CODEVIEW"]:
            at = entry.struct.PointerToRawData
            record = bytes(pe.__data__[at:at + 24])
            if record[:4] == b"RSDS":
                return record[4:24].hex()
    return None


def coff_symbol(pe, wanted):
    """The address (image base + section + value) of a COFF symbol, or None."""
    header = pe.FILE_HEADER
    strings = coff_strings(pe)
    data = pe.__data__
    index = 0
    while index < header.NumberOfSymbols:
        at = header.PointerToSymbolTable + 18 * index
        raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", data, at)
        if raw[:4] == b"\0\0\0\0":
            offset = struct.unpack_from("<I", raw, 4)[0]
            name = strings[offset:strings.index(b"\0", offset)].decode("latin-1")
        else:
            name = raw.rstrip(b"\0").decode("latin-1")
        if name == wanted and 0 < section <= len(pe.sections):
            return pe.OPTIONAL_HEADER.ImageBase + pe.sections[section - 1].VirtualAddress + value
        index += 1 + aux
    return None


def resolve(debug, address, function, prefix):
    """Resolves ADDRESS through DEBUG: FUNCTION (or "??", a function folded
    into an identical one keeps its lines but no name) at a line of a source
    file of this tree. Returns "function -> file:line", or None."""
    answer = subprocess.run([ADDR2LINE, "-f", "-e", debug, f"0x{address:x}"], capture_output=True,
                            text=True, check=False).stdout.splitlines()
    if len(answer) < 2:
        return None
    found, where = answer[0], answer[1].split(" ")[0]
    # A __stdcall function's symbol carries its arguments' size ("@4").
    found = re.sub(r"@[0-9]+$", "", found)
    file, _, line = where.rpartition(":")
    if found not in (function, "??") or not line.isdigit() or int(line) == 0:
        return None
    if not file.startswith(prefix + "/"):
        return None
    file = SOURCE_DIR + file[len(prefix):]
    if not file.startswith(SOURCE_DIR + "/") or not os.path.isfile(file):
        return None
    return f"{function} -> {os.path.relpath(file, SOURCE_DIR)}:{line}"


def check_symbols(args):
    if len(args) < 3:
        sys.exit("usage: check-pe.py symbols SOURCE_PREFIX SYMBOLS_DIR BINARY...")
    prefix, symbols, binaries = args[0].rstrip("/"), args[1], args[2:]
    status = 0
    for path in binaries:
        name = os.path.basename(path)
        debug = os.path.join(symbols, name + ".debug")
        problems = []
        if not os.path.isfile(path) or not os.path.isfile(debug):
            fail("symbols", name, f"missing {path} or {debug}")
            status = 1
            continue
        pe, debug_pe = load(path), load(debug)
        shipped = sections(pe)
        carried = sorted(n for n in shipped if n.startswith(".debug"))
        if carried:
            problems.append("carries debug sections: " + " ".join(carried))
        if pe.FILE_HEADER.NumberOfSymbols != 0:
            problems.append("carries a symbol table")
        if ".debug_line" not in sections(debug_pe):
            problems.append(f"{name}.debug has no line table")
        # .gnu_debuglink: the file name, NUL, padding to 4, the file's CRC-32.
        link = shipped.get(".gnu_debuglink")
        data = link.get_data()[:link.Misc_VirtualSize] if link else b""
        linked, _, _ = data.partition(b"\0")
        crc = struct.unpack_from("<I", data, len(data) - 4)[0] if len(data) >= 8 else None
        with open(debug, "rb") as f:
            if linked.decode("latin-1") != name + ".debug" or crc != zlib.crc32(f.read()):
                problems.append(f"its .gnu_debuglink does not name {name}.debug with its CRC")
        identity = build_id(pe)
        if identity is None or identity != build_id(debug_pe):
            problems.append(f"build ID {identity} differs from its debug file's {build_id(debug_pe)}")

        # Addresses as a crash report gives them: image base plus RVA, read
        # from the shipped binary.
        base = pe.OPTIONAL_HEADER.ImageBase
        known = [(s.name.decode("latin-1"), base + s.address)
                 for s in getattr(getattr(pe, "DIRECTORY_ENTRY_EXPORT", None), "symbols", []) if s.name]
        if not known:
            main = coff_symbol(debug_pe, "_main")
            known = [("main", main)] if main is not None else []
        if not known:
            problems.append("no exports and no main to resolve")
        resolved = []
        for function, address in known:
            line = resolve(debug, address, function, prefix)
            if line is None:
                problems.append(f"{function} at 0x{address:x} does not resolve to itself in this tree")
            else:
                resolved.append(line)
        if problems:
            for problem in problems:
                fail("symbols", name, problem)
            status = 1
        else:
            print(f"check-pe symbols: {name} (build ID {identity}): " + ", ".join(resolved))
    return status


def version_strings(pe):
    found = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                for key, value in table.entries.items():
                    found[key.decode("latin-1")] = value.decode("utf-8", "replace")
    return found


def check_version(args):
    if len(args) < 4:
        sys.exit("usage: check-pe.py version VERSION PRODUCT_VERSION PRODUCT_NAME BINARY...")
    version, product_version, product_name, binaries = args[0], args[1], args[2], args[3:]
    four = version + ".0"
    want_fixed = tuple(int(p) for p in four.split("."))
    status = 0
    for path in binaries:
        name = os.path.basename(path)
        pe = load(path)
        fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
        if not fixed:
            fail("version", name, "no version resource")
            status = 1
            continue
        fixed = fixed[0]
        texts = version_strings(pe)

        def parts(ms, ls):
            return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

        got = {
            "file version": parts(fixed.FileVersionMS, fixed.FileVersionLS),
            "product version": parts(fixed.ProductVersionMS, fixed.ProductVersionLS),
            "file type": fixed.FileType,
            "FileVersion": texts.get("FileVersion"),
            "ProductVersion": texts.get("ProductVersion"),
            "ProductName": texts.get("ProductName"),
            "OriginalFilename": texts.get("OriginalFilename"),
        }
        want = {
            "file version": want_fixed,
            "product version": want_fixed,
            "file type": VFT_APP if name.lower().endswith(".exe") else VFT_DLL,
            "FileVersion": four,
            "ProductVersion": product_version,
            "ProductName": product_name,
            "OriginalFilename": name,
        }
        wrong = [f"{k} {got[k]!r}, want {want[k]!r}" for k in want if got[k] != want[k]]
        if wrong:
            fail("version", name, "; ".join(wrong))
            status = 1
        else:
            kind = "VFT_APP" if fixed.FileType == VFT_APP else "VFT_DLL"
            print(f"check-pe version: {name}: {four}, {product_version}, {product_name!r}, {kind}")
    return status


# Instructions beyond the i686 baseline (pentiumpro: no MMX, no SSE).
BEYOND_BASELINE = re.compile(r"%x?mm\d|\b(?:[lms]fence|movnti|movntq|clflush|prefetch\w*)\b")


def is_data_in_text(name):
    """Whether a symbol marks data that the linker put into .text: the
    sections of the exception tables and of the constructor and destructor
    lists, named by their section symbols (.gcc_except_table, .ctors ...),
    where code sections are .text, .text$name, .text.unlikely ..."""
    return name.startswith(".") and not name.startswith(".text")


def functions_of(debug):
    """The functions of a binary from its debug file: sorted start
    addresses and their demangled names (a function's own name before the
    name of the section it starts), with the data in .text among them."""
    listing = subprocess.run([BINUTILS + "nm", "-C", "--defined-only", debug], capture_output=True,
                             text=True, check=True).stdout
    named = {}
    for fields in (line.split(" ", 2) for line in listing.splitlines()):
        if len(fields) != 3 or fields[1] not in "tT":
            continue
        address, name = int(fields[0], 16), fields[2]
        if address not in named or named[address].startswith(".") and not name.startswith("."):
            named[address] = name
    starts = sorted(named)
    return starts, [named[address] for address in starts]


def check_processor(args):
    if len(args) < 2:
        sys.exit("usage: check-pe.py processor SYMBOLS_DIR BINARY...")
    symbols, binaries = args[0], args[1:]
    sse2_name = os.environ.get("KTN_SSE2_NAME", "sse2").lower()
    status = 0
    for path in binaries:
        name = os.path.basename(path)
        debug = os.path.join(symbols, name + ".debug")
        if not os.path.isfile(path) or not os.path.isfile(debug):
            fail("processor", name, f"missing {path} or {debug}")
            status = 1
            continue
        starts, names = functions_of(debug)
        disassembly = subprocess.run([BINUTILS + "objdump", "-d", "--no-show-raw-insn", path],
                                     capture_output=True, text=True, check=True).stdout
        sse2, outside = set(), {}
        for line in disassembly.splitlines():
            address, _, instruction = line.partition(":\t")
            if not instruction or not BEYOND_BASELINE.search(instruction):
                continue
            at = bisect.bisect_right(starts, int(address, 16)) - 1
            function = names[at] if at >= 0 else "(before any function)"
            if is_data_in_text(function):
                continue
            if sse2_name in function.lower():
                sse2.add(function)
            else:
                outside.setdefault(function, instruction.strip())
        if outside:
            fail("processor", name, "instructions beyond the i686 baseline outside the SSE2 forms:\n  "
                 + "\n  ".join(f"{function}: {first}" for function, first in sorted(outside.items())))
            status = 1
        else:
            print(f"check-pe processor: {name}: the i686 baseline"
                  + (f", SSE2 in {len(sse2)} functions of the SSE2 forms" if sse2 else ""))
    return status


def main():
    commands = {"imports": check_imports, "symbols": check_symbols, "version": check_version,
                "processor": check_processor}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit("usage: check-pe.py imports|symbols|version|processor ...")
    return commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
