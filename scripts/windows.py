"""The Windows build, made and checked on Linux (scripts/dev.py wheel --windows, msvc-syntax).

Everything comes from Debian's packages: the MinGW-w64 cross compiler
(g++-mingw-w64-x86-64), clang, and CPython 3.11's headers and the list of
python3.dll's exports from Debian's own CPython source package (`apt-get
source python3.11`, through a private apt configuration that adds the
deb-src entries of the machine's Debian sources; the system's apt setup is
left alone). Missing compilers are installed with apt-get when running as
root.

`wheel()` cross-builds the cp311-abi3-win_amd64 wheel with scikit-build-core
and CMake (a MinGW-w64 toolchain file, no Python hints from the Linux
interpreter, warnings as errors) and `check_wheel()` checks it:

- abi3audit (pinned in requirements-dev.txt) finds no use of anything outside
  CPython 3.11's stable ABI;
- every extension module is `<name>.pyd` where CMakeLists.txt builds `<name>`,
  a PE32+ x86-64 DLL that imports only Windows system DLLs and python3.dll
  (never python311.dll), only python3.dll's stable-ABI exports, and exports
  exactly PyInit_<name>;
- the WHEEL file carries the tag cp311-abi3-win_amd64 and RECORD lists every
  file of the wheel with its size and SHA-256.

The import library is made from PC/python3dll.c, so a module that calls
anything python3.dll does not export fails to link; `-Wconversion -Werror`
on a target where `long` is 32 bits catches a `long` holding a Py_ssize_t.

What this does not prove: that Windows loads the modules and that they run.
The DLLs come from GCC, not MSVC (another compiler, another C++ runtime:
libstdc++ and libgcc are linked in statically, msvcrt.dll instead of the
Universal CRT); no Windows CPython or PyTorch runs here. `pip wheel .` on
Windows builds with MSVC, which only msvc_syntax()'s approximation (clang in
MSVC mode) sees from here.

`msvc_syntax()` parses every translation unit (each quelmina/**/*.cpp, each
header of native/qlm on its own, and native/checks/*.cpp) as MSVC would be
asked to: clang with --target=x86_64-pc-windows-msvc -fms-compatibility, in
C++17, with Microsoft's and GNU extensions, VLAs and C++20 designators
reported as errors, against CPython's PC/pyconfig.h and Include. __clang__ is
undefined, so the sources take the branches they keep for MSVC. The standard
headers are MinGW-w64's (the C library and the Windows SDK part) and its
libstdc++, which are written for GCC: a few shim headers (SHIMS) make them
parse in MSVC mode. What MSVC's own headers and front end make of the code is
not checked.
"""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WINDOWS = ROOT / "build" / "windows"
TRIPLET = "x86_64-w64-mingw32"
# The command each step needs, and the Debian package that brings it.
PACKAGES = {
    f"{TRIPLET}-g++-win32": "g++-mingw-w64-x86-64-win32",
    f"{TRIPLET}-dlltool": "binutils-mingw-w64-x86-64",
    "clang++": "clang",
    "dpkg-source": "dpkg-dev",
}
CPYTHON_SOURCE = "python3.11"  # Debian's source package of the stable-ABI floor
PY_LIMITED_API = "0x030b0000"
WHEEL_TAG = "cp311-abi3-win_amd64"
# The DLLs a module may import besides python3.dll: Windows' own.
SYSTEM_DLLS = re.compile(r"(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll", re.I)


def run(*cmd: str | Path, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def ensure_tools(*commands: str) -> None:
    """Installs the Debian packages of the missing `commands` (as root), or stops."""
    missing = sorted({PACKAGES[c] for c in commands if shutil.which(c) is None})
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit(f"windows: needs Debian's {' '.join(missing)}: apt-get install them as root")
    print(f"installing {' '.join(missing)} with apt-get", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run("apt-get", "update", "-q", stdout=subprocess.DEVNULL, env=env)
    run("apt-get", "install", "-y", "-q", "--no-install-recommends", *missing, env=env)


def source_entries() -> tuple[str, str]:
    """The machine's Debian sources (deb822 and one-line), as deb-src entries."""
    parts = []
    etc = Path("/etc/apt")
    for f in sorted((etc / "sources.list.d").glob("*.sources")):
        text = f.read_text()
        if "debian" in text:
            parts.append(re.sub(r"(?m)^Types:.*$", "Types: deb-src", text))
    lines = []
    for f in [etc / "sources.list", *sorted((etc / "sources.list.d").glob("*.list"))]:
        if f.exists():
            lines += [
                re.sub(r"^deb\s", "deb-src ", line)
                for line in f.read_text().splitlines()
                if re.match(r"deb\s", line) and "debian" in line
            ]
    if not parts and not lines:
        sys.exit("windows: no Debian package sources in /etc/apt")
    return "\n\n".join(parts), "\n".join(lines) + "\n"


def cpython_source() -> Path:
    """Debian's CPython 3.11 source tree, fetched once into build/windows/src."""
    src = WINDOWS / "src"
    found = sorted(src.glob(f"{CPYTHON_SOURCE}-*/PC/python3dll.c"))
    if found:
        return found[-1].parents[1]
    ensure_tools("dpkg-source")
    apt = WINDOWS / "apt"
    shutil.rmtree(apt, ignore_errors=True)
    for d in ("parts", "lists/partial", "cache/archives/partial"):
        (apt / d).mkdir(parents=True)
    deb822, one_line = source_entries()
    (apt / "parts" / "debian-src.sources").write_text(deb822)
    (apt / "sources.list").write_text(one_line)
    options = []
    for key, value in {
        "Dir::Etc::sourcelist": apt / "sources.list",
        "Dir::Etc::sourceparts": apt / "parts",
        "Dir::State::lists": apt / "lists",
        "Dir::Cache": apt / "cache",
        "APT::Sandbox::User": "root" if os.geteuid() == 0 else os.environ.get("USER", ""),
    }.items():
        options += ["-o", f"{key}={value}"]
    print(f"fetching Debian's {CPYTHON_SOURCE} source package", flush=True)
    run("apt-get", *options, "update", "-q", stdout=subprocess.DEVNULL)
    shutil.rmtree(src, ignore_errors=True)
    src.mkdir(parents=True)
    run("apt-get", *options, "source", "-q", CPYTHON_SOURCE, cwd=src, stdout=subprocess.DEVNULL)
    found = sorted(src.glob(f"{CPYTHON_SOURCE}-*/PC/python3dll.c"))
    if not found:
        sys.exit(f"windows: apt-get source {CPYTHON_SOURCE} gave no PC/python3dll.c")
    return found[-1].parents[1]


def stable_exports(src: Path) -> dict[str, bool]:
    """python3.dll's exports, from PC/python3dll.c: name -> whether it is data."""
    text = (src / "PC" / "python3dll.c").read_text()
    return {m[2]: m[1] == "DATA" for m in re.finditer(r"EXPORT_(FUNC|DATA)\((\w+)\)", text)}


def sdk() -> Path:
    """build/windows/sdk: CPython's headers with PC/pyconfig.h, the import
    library of python3.dll, and the MinGW-w64 toolchain file."""
    ensure_tools(f"{TRIPLET}-g++-win32", f"{TRIPLET}-dlltool")
    src = cpython_source()
    out = WINDOWS / "sdk"
    stamp = out / "source"
    if stamp.exists() and stamp.read_text() == str(src):
        return out
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(src / "Include", out / "include")
    shutil.copy2(src / "PC" / "pyconfig.h", out / "include" / "pyconfig.h")
    libs = out / "libs"
    libs.mkdir()
    exports = stable_exports(src)
    lines = ["LIBRARY python3.dll", "EXPORTS"]
    lines += [f"  {name}{' DATA' if data else ''}" for name, data in sorted(exports.items())]
    (libs / "python3.def").write_text("\n".join(lines) + "\n")
    run(f"{TRIPLET}-dlltool", "-d", libs / "python3.def", "-l", libs / "libpython3.dll.a")
    (out / "mingw-w64.cmake").write_text(
        f"""\
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER {tool(f"{TRIPLET}-gcc-win32")})
set(CMAKE_CXX_COMPILER {tool(f"{TRIPLET}-g++-win32")})
set(CMAKE_RC_COMPILER {tool(f"{TRIPLET}-windres")})
set(CMAKE_AR {tool(f"{TRIPLET}-gcc-ar-win32")})
set(CMAKE_RANLIB {tool(f"{TRIPLET}-gcc-ranlib-win32")})
set(CMAKE_FIND_ROOT_PATH /usr/{TRIPLET} {out})
# Programs of the target only: a Linux python3.11-config on PATH would give
# FindPython the Linux interpreter's link flags.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(Python_INCLUDE_DIR {out / "include"} CACHE PATH "")
set(Python_SABI_LIBRARY {libs / "libpython3.dll.a"} CACHE FILEPATH "")
# GCC's runtimes linked in: the modules need no MinGW DLL beside them.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
"""
    )
    stamp.write_text(str(src))
    return out


def tool(name: str) -> str:
    found = shutil.which(name)
    if found is None:
        sys.exit(f"windows: {name} not found")
    return found


def module_names() -> dict[str, str]:
    """Every extension module CMakeLists.txt builds: name -> its package directory."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return dict(re.findall(r"(?m)^quelmina_add_module\((\w+)\s+([\w/]+)\)", text))


def wheel(python: Path) -> Path:
    """Cross-builds the win_amd64 wheel into build/windows/dist; its path."""
    kit = sdk()
    dist = WINDOWS / "dist"
    shutil.rmtree(dist, ignore_errors=True)
    settings = {
        "cmake.toolchain-file": kit / "mingw-w64.cmake",
        "cmake.python-hints": "false",
        "cmake.define.QUELMINA_WERROR": "ON",
        "build-dir": WINDOWS / "wheel",
    }
    config = [f"--config-settings={key}={value}" for key, value in settings.items()]
    env = dict(os.environ, _PYTHON_HOST_PLATFORM="win-amd64")
    run(
        python,
        *("-m", "pip", "wheel", "-q", "--disable-pip-version-check"),
        *("--no-build-isolation", "--no-deps", "-w", dist),
        *config,
        ROOT,
        env=env,
        cwd=ROOT,
    )
    built = sorted(dist.glob("*.whl"))
    if len(built) != 1 or not built[0].name.endswith(f"-{WHEEL_TAG}.whl"):
        sys.exit(f"windows: expected one {WHEEL_TAG} wheel, got {[w.name for w in built]}")
    return built[0]


def record_problems(whl: zipfile.ZipFile) -> list[str]:
    names = whl.namelist()
    records = [n for n in names if re.fullmatch(r"[^/]+\.dist-info/RECORD", n)]
    if len(records) != 1:
        return [f"{len(records)} RECORD files"]
    problems = []
    listed = {}
    for row in csv.reader(io.StringIO(whl.read(records[0]).decode())):
        if not row:
            continue
        path, digest, size = row
        listed[path] = (digest, size)
    for name in names:
        if name.endswith("/"):
            continue
        if name not in listed:
            problems.append(f"{name}: not in RECORD")
            continue
        digest, size = listed.pop(name)
        if name == records[0]:
            continue
        data = whl.read(name)
        want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).decode()
        if digest.rstrip("=") != want.rstrip("=") or size != str(len(data)):
            problems.append(f"{name}: RECORD says {digest} ({size} bytes)")
    problems += [f"{path}: in RECORD, not in the wheel" for path in listed]
    wheel_files = [n for n in names if re.fullmatch(r"[^/]+\.dist-info/WHEEL", n)]
    tags = [
        line.split(":", 1)[1].strip()
        for n in wheel_files
        for line in whl.read(n).decode().splitlines()
        if line.startswith("Tag:")
    ]
    if tags != [WHEEL_TAG]:
        problems.append(f"WHEEL tags {tags}, not [{WHEEL_TAG!r}]")
    return problems


def pe_problems(name: str, data: bytes, stable: set[str]) -> list[str]:
    """What keeps `data`, the module `name`, from being a loadable stable-ABI .pyd."""
    import pefile

    try:
        pe = pefile.PE(data=data)
    except pefile.PEFormatError as err:
        return [f"not a PE file ({err})"]
    problems = []
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        problems.append(f"machine {pe.FILE_HEADER.Machine:#x}, not x86-64")
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        problems.append("not PE32+")
    if not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
        problems.append("not a DLL")
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode()
        if dll.lower() == "python3.dll":
            for imp in entry.imports:
                symbol = imp.name.decode() if imp.name else f"#{imp.ordinal}"
                if symbol not in stable:
                    problems.append(f"imports {symbol} from python3.dll, which does not export it")
        elif not SYSTEM_DLLS.fullmatch(dll):
            problems.append(f"imports {dll}")
    table = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    exports = sorted((e.name or b"").decode() for e in table.symbols) if table else []
    if exports != [f"PyInit_{name}"]:
        problems.append(f"exports {exports}, not ['PyInit_{name}']")
    return problems


def mingw_syntax() -> int:
    """MinGW-w64's GCC over every translation unit, the shared headers and
    native/checks included, which the modules alone may not instantiate."""
    kit = sdk()
    flags = ["-std=c++17", "-fsyntax-only", "-ffp-contract=off", *WARNINGS]
    flags.append(f"-DPy_LIMITED_API={PY_LIMITED_API}")
    includes = [f"-isystem{kit / 'include'}"]
    return syntax_pass(flags, includes, "MinGW-w64 GCC", f"{TRIPLET}-g++-win32")


def wheel_and_check(python: Path) -> int:
    """The cross-built wheel and its checks, then GCC over every translation unit."""
    whl = wheel(python)
    return check_wheel(whl, python) or mingw_syntax()


def check_wheel(whl_path: Path, python: Path) -> int:
    """Checks the cross-built wheel (see the module's docstring); 0 when it passes."""
    stable = set(stable_exports(cpython_source()))
    problems = []
    with zipfile.ZipFile(whl_path) as whl:
        problems += record_problems(whl)
        names = whl.namelist()
        native = [n for n in names if re.search(r"\.(pyd|so|dll|dylib)$", n)]
        expected = {f"{d}/{name}.pyd": name for name, d in module_names().items()}
        strays = [n for n in native if n not in expected]
        problems += [f"{n}: not one of the modules CMakeLists.txt builds" for n in strays]
        for path, name in sorted(expected.items()):
            if path not in names:
                problems.append(f"{path}: missing")
                continue
            problems += [f"{path}: {p}" for p in pe_problems(name, whl.read(path), stable)]
    audit = subprocess.run(
        [str(python), "-m", "abi3audit", "--strict", "--summary", "--verbose", str(whl_path)],
        capture_output=True,
        text=True,
    )
    if audit.returncode != 0:
        problems.append("abi3audit:\n" + audit.stdout + audit.stderr)
    for p in problems:
        print(f"{whl_path.name}: {p}", file=sys.stderr)
    if problems:
        return 1
    print(
        f"{whl_path.relative_to(ROOT)}: {len(expected)} modules, PE32+ x86-64 DLLs importing only"
        " system DLLs and python3.dll's stable ABI, each exporting PyInit_<name> alone;"
        " abi3audit: no violation for 3.11; RECORD valid"
    )
    return 0


# --- clang in MSVC mode ----------------------------------------------------------

# MinGW-w64's headers are written for GCC; in MSVC mode clang reads their
# trailing __declspec attributes as syntax errors, and pyconfig.h's pid_t
# (MSVC's CRT has none) clashes with theirs. These wrappers come first.
SHIMS = {
    "_mingw.h": """\
#include_next <_mingw.h>
#undef __MINGW_NOTHROW
#define __MINGW_NOTHROW
#undef __MINGW_ATTRIB_NORETURN
#define __MINGW_ATTRIB_NORETURN
#undef __MINGW_ATTRIB_DEPRECATED
#define __MINGW_ATTRIB_DEPRECATED
""",
    "sys/types.h": """\
#ifndef _PID_T_
#define _PID_T_
typedef long long _pid_t;
#endif
#include_next <sys/types.h>
""",
    # MinGW's float.h leaves the limits to the compiler's own header, which
    # it finds only for GCC and clang (__clang__ is undefined here).
    "float.h": "#include_next <float.h>\n#ifndef FLT_MAX\n"
    + "".join(
        f"#define {p}_{k} __{p}_{k}__\n"
        for p in ("FLT", "DBL", "LDBL")
        for k in (
            "MANT_DIG DIG MIN_EXP MIN_10_EXP MAX_EXP MAX_10_EXP MAX EPSILON MIN DENORM_MIN".split()
        )
    )
    + "#define FLT_RADIX __FLT_RADIX__\n#define DECIMAL_DIG __DECIMAL_DIG__\n#endif\n",
}

# The warnings of CMakeLists.txt's GCC and clang builds, as errors.
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Werror"]

MSVC_FLAGS = [
    "--target=x86_64-pc-windows-msvc",
    "-fms-compatibility",
    "-fms-compatibility-version=19.38",  # Visual Studio 2022
    "-fno-delayed-template-parsing",  # two-phase lookup, as /permissive- asks of MSVC
    "-std=c++17",
    "-fsyntax-only",
    *WARNINGS,
    "-Wmicrosoft",
    "-Wgnu",
    "-Wvla",
    "-Wc++20-designator",
    "-U__clang__",
    "-Wno-builtin-macro-redefined",
    "-D__STRICT_ANSI__",  # libstdc++ wants it in strict C++17 mode
    f"-DPy_LIMITED_API={PY_LIMITED_API}",
]


def translation_units() -> list[Path]:
    """Every translation unit of the project: the modules' sources and native/checks/*.cpp."""
    return sorted(
        p for d in ("quelmina", "native") for p in (ROOT / d).rglob("*.cpp") if p.is_file()
    )


def header_units(out: Path) -> list[Path]:
    """One translation unit per shared header, so that each is checked on its own."""
    out.mkdir(parents=True, exist_ok=True)
    units = []
    for h in sorted((ROOT / "native" / "qlm").glob("*.hpp")):
        unit = out / f"{h.stem}.cpp"
        text = f'#include "qlm/{h.name}"\n'
        if not unit.exists() or unit.read_text() != text:
            unit.write_text(text)
        units.append(unit)
    return units


def syntax_pass(flags: list[str], includes: list[str], label: str, compiler="clang++") -> int:
    """`compiler` parses every translation unit; 0 when none has an error."""
    units = [*translation_units(), *header_units(WINDOWS / "units")]
    failed = 0
    for unit in units:
        cmd = [compiler, *flags, f"-I{ROOT / 'native'}", *includes, str(unit)]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            failed += 1
            print(done.stdout + done.stderr, file=sys.stderr)
    print(f"{label}: {len(units) - failed} of {len(units)} translation units pass")
    return 1 if failed else 0


def msvc_syntax() -> int:
    """clang in MSVC mode over every translation unit (see the module's docstring)."""
    ensure_tools("clang++", f"{TRIPLET}-g++-win32")
    kit = sdk()
    shim = WINDOWS / "shim"
    for name, text in SHIMS.items():
        (shim / name).parent.mkdir(parents=True, exist_ok=True)
        (shim / name).write_text(text)
    gcc = subprocess.run(
        [f"{TRIPLET}-g++-win32", "-print-file-name=include/c++"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    includes = [
        "-nostdinc++",
        f"-isystem{shim}",
        f"-isystem{gcc}",
        f"-isystem{gcc}/{TRIPLET}",
        f"-isystem/usr/{TRIPLET}/include",
        f"-isystem{kit / 'include'}",
    ]
    return syntax_pass(MSVC_FLAGS, includes, "clang, MSVC mode")


def main(argv: list[str]) -> int:
    """Run by scripts/dev.py with .venv's interpreter, which has the checkers."""
    python = Path(sys.executable)
    if argv == ["wheel"]:
        return wheel_and_check(python)
    if argv == ["msvc-syntax"]:
        return msvc_syntax()
    print("usage: windows.py wheel | msvc-syntax", file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except subprocess.CalledProcessError as err:
        print(
            f"windows.py: {Path(str(err.cmd[0])).name} failed ({err.returncode})", file=sys.stderr
        )
        sys.exit(err.returncode or 1)
