"""Installs the package with pip from a copy of the source tree into a scratch folder, offline
and without build isolation, then runs the README's Python example against that install.

    pip_install_check.py <source tree> <scratch folder>
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

source, scratch = map(pathlib.Path, sys.argv[1:3])
shutil.rmtree(scratch, ignore_errors=True)
tree, target = scratch / "src", scratch / "site"
generated = shutil.ignore_patterns(".git", "build*", "*.egg-info", "__pycache__")


def ignore(folder, names):
    """What a clean clone lacks: version control, build folders (whatever their name: a folder
    with a CMakeCache.txt), the scratch folder itself."""
    skip = set(generated(folder, names))
    for name in names:
        path = pathlib.Path(folder, name)
        if (path / "CMakeCache.txt").exists() or path.resolve() == scratch.resolve():
            skip.add(name)
    return skip


shutil.copytree(source, tree, ignore=ignore)
subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                "--no-index", "--no-cache-dir", "--target", str(target), str(tree)], check=True,
               env={**os.environ, "PIP_ROOT_USER_ACTION": "ignore"})

readme = (source / "README.md").read_text()
example = re.search(r"```python\n(.*?)```", readme, re.S)
assert example, "the README has no ```python example"
done = subprocess.run([sys.executable, "-c", example.group(1)], cwd=scratch,
                      env={**os.environ, "PYTHONPATH": str(target)}, capture_output=True,
                      text=True)
print(done.stdout, done.stderr)
assert done.returncode == 0, "the README's example failed"
import_path = subprocess.run([sys.executable, "-c", "import globreg; print(globreg.__file__)"],
                             cwd=scratch, env={**os.environ, "PYTHONPATH": str(target)},
                             capture_output=True, text=True, check=True).stdout
assert import_path.startswith(str(target)), import_path
print("pip install: ok,", import_path.strip())
