"""``python -m globreg`` (and the ``globreg`` console script): the command-line tool.

Runs the compiled program installed inside the package (``globreg/bin/globreg``, built by pip
from tools/globreg.cpp, or by CMake beside the module) with the same arguments, and exits with
its status. ``globreg --help`` lists the options.
"""

import os
import pathlib
import subprocess
import sys


def program() -> str:
    here = pathlib.Path(__file__).resolve().parent / "bin"
    for name in ("globreg", "globreg.exe"):
        if (here / name).is_file():
            return str(here / name)
    raise SystemExit("globreg: the command-line program is not installed beside the module "
                     f"(looked in {here})")


def main() -> int:
    path = program()
    if os.name == "posix":
        os.execv(path, [path, *sys.argv[1:]])  # signals (Ctrl-C) reach the program directly
    return subprocess.call([path, *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
