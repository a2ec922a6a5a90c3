#!/usr/bin/env python3
"""Developer commands: set up .venv, build in place, run the demo, tests or benchmarks.

    python3 scripts/dev.py demo     # set up, build, run the demo
    python3 scripts/dev.py test     # set up, build, lint, run the test suite
    python3 scripts/dev.py test --torch 2.1.2  # the suite on another PyTorch release
    python3 scripts/dev.py bench    # set up, build, run the benchmarks (bench/)
    python3 scripts/dev.py sanitize # the test suite on an ASan + UBSan build (build/sanitize)
    python3 scripts/dev.py build    # set up and build only
    python3 scripts/dev.py format   # format the C++ (clang-format) and Python (ruff) sources
    python3 scripts/dev.py clang    # a clang build (warnings as errors) and clang over every unit
    python3 scripts/dev.py msvc-syntax      # every translation unit through clang in MSVC mode
    python3 scripts/dev.py wheel [--windows]  # a wheel for this machine, or cross-built for
                                    # Windows x86-64 and checked (scripts/windows.py)

Each command creates .venv on first use, installs the pinned tools of
requirements-dev.txt (again only when that file changes), and rebuilds the
extension modules incrementally next to their sources, so repeated runs are
quick. Extra arguments go to pytest (test) or to the demo / benchmark script.

`test --torch VERSION` runs the suite on another PyTorch release with the
very extension modules that .venv built in place (they link to no PyTorch,
so one build serves every release; nothing is built with the other
release). It keeps one virtualenv per release beside .venv,
.venv-torch-VERSION, made on first use and reused (installed again only when
requirements-dev.txt or the release's pins change): that torch exactly, the
test tools of requirements-dev.txt, and what the release needs pinned beside
it (RELEASE_PINS: numpy below 2 for 2.1). The build and lint tools stay in
.venv, and these runs skip the lint, which does not depend on the release.
The optional test-only packages (OPTIONAL: the demo's, the peers of
comparison tests) are installed where they install beside that release; the
tests that need them skip where they are missing.

The suite runs in two passes where the machine has two cores or more: the
tests in parallel processes (pytest-xdist, one per core, at most four), then
those marked `alone` (tests/conftest.py: they start processes of their own
or use every core) one after another. `-n`, `-m` or `-p no:xdist` among the
arguments, or QUELMINA_TEST_WORKERS=1, make it one pass as pytest is told.

On Windows the build uses Ninja from a developer shell (where `cl` is on
PATH) and otherwise CMake's default generator, which finds MSVC itself.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tomllib
import venv
from pathlib import Path

import windows  # scripts/windows.py, beside this file

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv"
BIN = VENV / ("Scripts" if os.name == "nt" else "bin")
PYTHON = BIN / ("python.exe" if os.name == "nt" else "python")
REQUIREMENTS = ROOT / "requirements-dev.txt"
STAMP = VENV / ".requirements.sha256"
BUILD = ROOT / "build" / "dev"
SANITIZE = ROOT / "build" / "sanitize"
CLANG = ROOT / "build" / "clang"
WINDOWS_SCRIPT = ROOT / "scripts" / "windows.py"

# What a release's virtualenv leaves out of requirements-dev.txt: torch (the
# release's own goes in) and the build and lint tools, which only .venv runs.
NOT_FOR_RELEASES = {
    *("torch", "scikit-build-core", "cmake", "ninja", "ruff", "clang-format", "mypy"),
    *("abi3audit", "abi3info", "pefile"),
}
# Test-only packages that may not install beside an old release (each tried
# on its own); the tests that need them skip without them.
OPTIONAL = {"scikit-learn", "matplotlib", "torchmetrics", "kornia"}
# Pins that replace requirements-dev.txt's for releases from a version on
# (the first prefix that matches the release).
RELEASE_PINS = {"2.1.": {"numpy": "numpy==1.26.4"}}  # 2.1 was built against numpy 1


def run(*cmd: str | Path, **kw) -> None:
    subprocess.run([str(c) for c in cmd], check=True, cwd=ROOT, **kw)


def tool(name: str) -> Path:
    return BIN / (name + ".exe" if os.name == "nt" else name)


def setup() -> None:
    if not PYTHON.exists():
        print("creating .venv", flush=True)
        venv.create(VENV, with_pip=True)
    digest = hashlib.sha256(REQUIREMENTS.read_bytes()).hexdigest()
    if not STAMP.exists() or STAMP.read_text().strip() != digest:
        print("installing requirements-dev.txt into .venv", flush=True)
        run(PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-r", REQUIREMENTS)
        STAMP.write_text(digest + "\n")
    link_checkout(PYTHON)


def ask(python: Path, code: str) -> list[str]:
    """The lines that `code` prints when run by `python`."""
    done = subprocess.run([str(python), "-c", code], check=True, capture_output=True, text=True)
    return done.stdout.splitlines()


def sysconfig_path(python: Path, key: str) -> str:
    return ask(python, f"import sysconfig; print(sysconfig.get_paths()[{key!r}])")[0]


def link_checkout(python: Path) -> None:
    """Makes the checkout itself the package for `python`: modules are built
    next to their sources, so nothing needs installing after a change."""
    purelib = sysconfig_path(python, "purelib")
    pth = Path(purelib) / "quelmina-checkout.pth"
    if not pth.exists() or pth.read_text().strip() != str(ROOT):
        pth.write_text(str(ROOT) + "\n")


def requirement_name(line: str) -> str:
    return re.split(r"[=<>!~\[; ]", line, maxsplit=1)[0].strip().lower()


def release_setup(release: str) -> Path:
    """The virtualenv for PyTorch `release`, made or brought up to date; its python."""
    if not re.fullmatch(r"\d+\.\d+\.\d+", release):
        sys.exit(f"dev.py: --torch takes a release as X.Y.Z, not {release!r}")
    home = ROOT / f".venv-torch-{release}"
    python = home / ("Scripts" if os.name == "nt" else "bin") / PYTHON.name
    pins = next((p for prefix, p in RELEASE_PINS.items() if release.startswith(prefix)), {})
    required, optional = [f"torch=={release}"], []
    for line in REQUIREMENTS.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        name = requirement_name(line)
        if not line or name in NOT_FOR_RELEASES:
            continue
        (optional if name in OPTIONAL else required).append(pins.get(name, line))
    digest = hashlib.sha256("\n".join([*required, "optional:", *optional]).encode()).hexdigest()
    stamp = home / ".requirements.sha256"
    if not python.exists():
        print(f"creating {home.name}", flush=True)
        venv.create(home, with_pip=True)
    if not stamp.exists() or stamp.read_text().strip() != digest:
        print(f"installing torch=={release} and the test tools into {home.name}", flush=True)
        # The required pins constrain every later install: an optional package
        # never brings another torch or numpy.
        constraints = home / "constraints.txt"
        constraints.write_text("\n".join(required) + "\n")
        pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
        try:
            run(*pip, *required)
        except subprocess.CalledProcessError as err:
            sys.exit(
                f"dev.py: cannot install torch=={release} and the test tools into {home.name}"
                f" (pip exit status {err.returncode}); is the package index reachable?"
            )
        for line in optional:
            try:
                run(*pip, "-c", constraints, line)
            except subprocess.CalledProcessError:
                print(f"{line} does not install beside torch=={release}; its tests skip")
        stamp.write_text(digest + "\n")
    link_checkout(python)
    return python


def generator() -> list[str]:
    """Ninja, except on Windows outside a developer shell: there CMake's default
    (Visual Studio) generator finds MSVC itself, where Ninja would need `cl` on PATH."""
    if os.name == "nt" and shutil.which("cl") is None:
        return []
    return ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}"]


def python_hints(python: Path) -> list[str]:
    """Where `python`'s headers and (on Windows) its stable-ABI library lie, for
    CMake's FindPython, which is asked for no interpreter."""
    probe = (
        "import sys, sysconfig; from pathlib import Path;"
        "print(sysconfig.get_paths()['include']); print(sys.base_prefix);"
        "print(Path(sys.base_prefix, 'libs', 'python3.lib'))"
    )
    include, prefix, sabi = ask(python, probe)
    hints = [f"-DPython_INCLUDE_DIR={include}", f"-DPython_ROOT_DIR={prefix}"]
    if os.name == "nt" and Path(sabi).exists():
        hints.append(f"-DPython_SABI_LIBRARY={sabi}")
    return hints


def cmake_build(build_dir: Path, build_type: str, *options: str) -> None:
    """Configure build_dir with the given options once, then build it incrementally."""
    if not (build_dir / "CMakeCache.txt").exists():
        run(
            tool("cmake"),
            "-S",
            ROOT,
            "-B",
            build_dir,
            *generator(),
            *python_hints(PYTHON),
            f"-DCMAKE_BUILD_TYPE={build_type}",
            "-DQUELMINA_WERROR=ON",
            *options,
            stdout=subprocess.DEVNULL,
        )
    ninja = "CMAKE_GENERATOR:INTERNAL=Ninja" in (build_dir / "CMakeCache.txt").read_text()
    quiet = ["--", "--quiet"] if ninja else []
    run(tool("cmake"), "--build", build_dir, "--config", build_type, *quiet)


def build() -> None:
    setup()
    cmake_build(BUILD, "Release", "-DQUELMINA_INPLACE=ON")


def native_sources() -> list[Path]:
    found = sorted(
        p
        for d in ("native", "quelmina")
        for p in (ROOT / d).rglob("*")
        if p.suffix in (".cpp", ".hpp")
    )
    return found


def lint() -> None:
    run(tool("ruff"), "check", ".")
    run(tool("ruff"), "format", "--check", ".")
    run(tool("clang-format"), "--dry-run", "-Werror", *native_sources())
    # The type stubs against the built modules, then a typed use of them
    # (tests/typecheck/); mypy's cache lives in build/.
    typecheck = ROOT / "tests" / "typecheck"
    run(PYTHON, "-m", "mypy.stubtest", "--mypy-config-file", typecheck / "stubtest.ini", "quelmina")
    run(
        PYTHON,
        "-m",
        "mypy",
        "--cache-dir",
        ROOT / "build" / "mypy-cache",
        "--strict",
        "--warn-unused-ignores",
        typecheck / "usage.py",
    )


# The sanitizer run's conftest.py: the suite must test the instrumented copy.
STAGE_CHECK = """\
import importlib
from pathlib import Path

import pytest

STAGE = Path({stage!r})
MODULES = {modules!r}


def pytest_sessionstart(session):
    for name in ("quelmina", *MODULES):
        where = Path(importlib.import_module(name).__file__).resolve()
        if not where.is_relative_to(STAGE):
            pytest.exit(f"{{name}} comes from {{where}}, not from the instrumented {{STAGE}}", 4)


def pytest_report_header(config):
    return f"quelmina from {{STAGE}} (AddressSanitizer, UndefinedBehaviorSanitizer)"
"""


def preloads(module: Path) -> list[str]:
    """The runtimes to preload for an instrumented module: AddressSanitizer's first.

    The interpreter itself links no C++ runtime, so when AddressSanitizer
    starts it finds no __cxa_throw to intercept, and every exception that
    PyTorch throws would then stop the process; the module's C++ runtime is
    preloaded after the sanitizers' so that it is found.
    """
    try:
        out = subprocess.run(["ldd", str(module)], check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as err:
        sys.exit(f"sanitize: cannot list the libraries of {module} with ldd (Linux only): {err}")
    order = (r"(lib|clang_rt\.)asan", r"(lib|clang_rt\.)ubsan", r"lib(std)?c\+\+(abi)?\.")
    found = sorted(
        (rank, line.split()[2])
        for line in out.stdout.splitlines()
        if "=>" in line
        for rank, pattern in enumerate(order)
        if re.search(pattern, line.split()[0])
    )
    if not found or found[0][0] != 0:
        sys.exit(f"sanitize: {module} does not link an AddressSanitizer runtime")
    return [path for _, path in found]


def sanitize(args: list[str]) -> int:
    """Build the modules with ASan and UBSan out of tree and run the test suite on them."""
    setup()
    cmake_build(SANITIZE, "RelWithDebInfo", "-DQUELMINA_SANITIZE=ON")
    # The instrumented package, and a copy of the suite beside it: nothing of
    # the checkout (where the uninstrumented in-place modules live) may come
    # first on sys.path, so the suite does not run from there.
    stage = SANITIZE / "stage"
    suite = SANITIZE / "suite"
    for d in (stage, suite):
        shutil.rmtree(d, ignore_errors=True)
    run(tool("cmake"), "--install", SANITIZE, "--prefix", stage, stdout=subprocess.DEVNULL)
    shutil.copytree(ROOT / "tests", suite / "tests", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(ROOT / "README.md", suite / "README.md")  # the tests that read what it lists
    built = sorted(stage.rglob("*.abi3.so"))
    modules = [".".join(m.relative_to(stage).parts)[: -len(".abi3.so")] for m in built]
    (suite / "conftest.py").write_text(STAGE_CHECK.format(stage=str(stage), modules=modules))
    # pytest's settings, without the ones that put the checkout on sys.path;
    # the copy's own directory goes there instead, for its tests.support.
    options = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]
    ini = ["[pytest]", "pythonpath = ."]
    for key, value in options.items():
        if key not in ("pythonpath", "testpaths"):
            ini.append(f"{key} = " + ("\n    ".join(value) if isinstance(value, list) else value))
    (suite / "pytest.ini").write_text("\n".join(ini) + "\n")

    preload = preloads(built[0])
    if os.environ.get("LD_PRELOAD"):
        preload.append(os.environ["LD_PRELOAD"])
    env = dict(
        os.environ,
        LD_PRELOAD=":".join(preload),
        # Leak reports would be drowned in the interpreter's and torch's own
        # exit-time allocations; tests/test_leaks.py and bench/leaks.py watch leaks.
        ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1",
        PYTHONPATH=str(stage),
        PYTHONSAFEPATH="1",  # no script directory or cwd first on sys.path, in subprocesses too
    )
    pytest = [str(PYTHON), "-m", "pytest", "-p", "no:cacheprovider", "-c", "pytest.ini"]
    # Run from the copy, where test paths given as tests/... name the copied files.
    return pytest_passes(PYTHON, [*pytest[3:], "--rootdir", ".", *args], cwd=suite, env=env)


def clang() -> int:
    """The modules built by clang with warnings as errors (build/clang), then
    clang over every translation unit, the shared headers each on its own."""
    setup()
    windows.ensure_tools("clang++")
    cmake_build(CLANG, "Release", "-DCMAKE_CXX_COMPILER=clang++")
    include = sysconfig_path(PYTHON, "include")
    flags = ["-std=c++17", "-fsyntax-only", *windows.WARNINGS]
    flags.append(f"-DPy_LIMITED_API={windows.PY_LIMITED_API}")
    return windows.syntax_pass(flags, [f"-isystem{include}"], "clang")


def wheel(args: list[str]) -> int:
    """A wheel of the package into dist/ for this machine; with --windows the
    win_amd64 wheel, cross-built and checked (scripts/windows.py)."""
    setup()
    if "--windows" in args:
        return subprocess.run([str(PYTHON), WINDOWS_SCRIPT, "wheel"], cwd=ROOT).returncode
    dist = ROOT / "dist"
    run(PYTHON, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", dist, ".")
    return 0


def available_cores() -> int:
    getaffinity = getattr(os, "sched_getaffinity", None)  # Linux; elsewhere every core
    return len(getaffinity(0)) if getaffinity else os.cpu_count() or 1


def pytest_passes(python: Path | str, args: list[str], **kw) -> int:
    """The suite as two passes where there are cores to share: everything not
    marked `alone` in parallel processes, then the `alone` tests on their own.
    One pass as given when the arguments choose workers, markers or no xdist."""
    base = [str(python), "-m", "pytest", *args]
    cores = available_cores()
    workers = int(os.environ.get("QUELMINA_TEST_WORKERS", min(4, cores)))
    chosen = any(a.startswith(("-n", "-m", "--numprocesses")) for a in args)
    if workers < 2 or chosen or "no:xdist" in args:
        return subprocess.run(base, **kw).returncode
    # One OpenMP thread per core and worker: PyTorch's threads spin while they
    # wait, so more threads than cores slow every worker down many times over.
    env = dict(kw.pop("env", None) or os.environ)
    threads = {"OMP_NUM_THREADS": env.get("OMP_NUM_THREADS", str(max(1, cores // workers)))}
    parallel = [*base, "-n", str(workers), "-m", "not alone"]
    parallel = subprocess.run(parallel, env={**env, **threads}, **kw).returncode
    alone = subprocess.run([*base, "-p", "no:xdist", "-m", "alone"], env=env, **kw).returncode
    # pytest's 5: no test collected, which a pass may well find (-k, a file).
    codes = [c for c in (parallel, alone) if c != 5]
    return max(codes, default=5)


def main(argv: list[str]) -> int:
    cmd, rest = (argv[0], argv[1:]) if argv else ("test", [])
    if cmd == "build":
        build()
    elif cmd == "test":
        release = None
        if "--torch" in rest:
            at = rest.index("--torch")
            if at + 1 == len(rest):
                sys.exit("dev.py: --torch needs a release, e.g. --torch 2.1.2")
            release = rest[at + 1]
            rest = rest[:at] + rest[at + 2 :]
        build()
        if release is None:
            lint()
            python = PYTHON
        else:
            python = release_setup(release)
        return pytest_passes(python, rest, cwd=ROOT)
    elif cmd == "demo":
        build()
        return subprocess.run([str(PYTHON), "examples/demo.py", *rest], cwd=ROOT).returncode
    elif cmd == "sanitize":
        return sanitize(rest)
    elif cmd == "bench":
        build()
        return subprocess.run([str(PYTHON), "bench/run.py", *rest], cwd=ROOT).returncode
    elif cmd == "clang":
        return clang()
    elif cmd == "msvc-syntax":
        setup()
        return subprocess.run([str(PYTHON), WINDOWS_SCRIPT, "msvc-syntax"], cwd=ROOT).returncode
    elif cmd == "wheel":
        return wheel(rest)
    elif cmd == "format":
        setup()
        run(tool("clang-format"), "-i", *native_sources())
        run(tool("ruff"), "format", ".")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except subprocess.CalledProcessError as err:
        print(
            f"dev.py: {Path(str(err.cmd[0])).name} failed (exit status {err.returncode})",
            file=sys.stderr,
        )
        sys.exit(err.returncode or 1)
