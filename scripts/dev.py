#!/usr/bin/env python3
"""Developer commands: set up .venv, build in place, run the demo, tests or benchmarks.

    python3 scripts/dev.py demo     # set up, build, run the demo
    python3 scripts/dev.py test     # set up, build, lint, run the test suite
    python3 scripts/dev.py bench    # set up, build, run the benchmarks (bench/)
    python3 scripts/dev.py build    # set up and build only

Each command creates .venv on first use, installs the pinned tools of
requirements-dev.txt (again only when that file changes), and rebuilds the
extension modules incrementally next to their sources, so repeated runs are
quick. Extra arguments go to pytest (test) or to the demo / benchmark script.
"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
import venv
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv"
BIN = VENV / ("Scripts" if os.name == "nt" else "bin")
PYTHON = BIN / ("python.exe" if os.name == "nt" else "python")
REQUIREMENTS = ROOT / "requirements-dev.txt"
STAMP = VENV / ".requirements.sha256"
BUILD = ROOT / "build" / "dev"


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
    # The checkout itself is the package for .venv's interpreter: modules are
    # built next to their sources, so nothing needs installing after a change.
    purelib = subprocess.run(
        [str(PYTHON), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    pth = Path(purelib) / "quelmina-checkout.pth"
    if not pth.exists() or pth.read_text().strip() != str(ROOT):
        pth.write_text(str(ROOT) + "\n")


def build() -> None:
    setup()
    if not (BUILD / "CMakeCache.txt").exists():
        run(
            tool("cmake"),
            "-S",
            ROOT,
            "-B",
            BUILD,
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
            f"-DPython_EXECUTABLE={PYTHON}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUELMINA_INPLACE=ON",
            "-DQUELMINA_WERROR=ON",
            stdout=subprocess.DEVNULL,
        )
    run(tool("cmake"), "--build", BUILD, "--", "--quiet")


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


def main(argv: list[str]) -> int:
    cmd, rest = (argv[0], argv[1:]) if argv else ("test", [])
    if cmd == "build":
        build()
    elif cmd == "test":
        build()
        lint()
        return subprocess.run([str(PYTHON), "-m", "pytest", *rest], cwd=ROOT).returncode
    elif cmd == "demo":
        build()
        return subprocess.run([str(PYTHON), "examples/demo.py", *rest], cwd=ROOT).returncode
    elif cmd == "bench":
        build()
        return subprocess.run([str(PYTHON), "bench/run.py", *rest], cwd=ROOT).returncode
    elif cmd == "format":
        setup()
        run(tool("clang-format"), "-i", *native_sources())
        run(tool("ruff"), "format", ".")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
