"""Installs the package with pip from a copy of the source tree into a scratch folder, offline,
with the README's own pip command, then runs the README's Python example and its command-line
examples (the sample scans extracted as it says, the tool as pip installed it) against that
install.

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
readme = (source / "README.md").read_text()

# The README's command, run as written from the copy, into the scratch folder instead of the
# home directory; --no-index makes sure nothing is downloaded.
pip_line = re.search(r"^python3 -m pip install (.*) --target ~/lib/python \.", readme, re.M)
assert pip_line, "the README has no pip install --target command"
flags = pip_line.group(1).split()
subprocess.run([sys.executable, "-m", "pip", "install", *flags, "--no-index", "--no-cache-dir",
                "--target", str(target), "."], check=True, cwd=tree,
               env={**os.environ, "PIP_ROOT_USER_ACTION": "ignore"})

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

# The command-line examples, line by line as written, with the console script pip installed.
block = next((b for b in re.findall(r"```sh\n(.*?)```", readme, re.S) if "globreg " in b), None)
assert block, "the README has no globreg example"
examples = scratch / "examples"
examples.mkdir()
env = {**os.environ, "PYTHONPATH": str(target),
       "PATH": f"{target / 'bin'}{os.pathsep}{os.environ['PATH']}"}
for line in block.strip().splitlines():
    print("$", line, flush=True)
    done = subprocess.run(["bash", "-c", line], cwd=examples, env=env, capture_output=True,
                          text=True, timeout=600)
    print(done.stdout[-2000:], done.stderr[-2000:])
    assert done.returncode == 0, f"README command failed: {line}"
    assert "warning:" not in done.stderr, f"README command warns: {line}"
moved = (examples / "moved.pcd").read_text().splitlines()
assert "POINTS 6104" in moved and len(moved) == 10 + 6104, "moved.pcd lacks points"
print("README commands: ok")
