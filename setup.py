# Builds the Python module with setuptools and pybind11's helpers, offline, from Debian's packages
# (python3-pybind11, python3-numpy, a BLAS, nanoflann):
#
#   pip install --no-build-isolation --no-deps .
#
# The extension compiles the library's sources itself (the CMake build is not needed), with the
# standalone host layer and the BLAS binding for a 32-bit-integer BLAS (-lblas). The command-line
# tool (tools/globreg.cpp) is linked from the same objects and installed inside the package as
# globreg/bin/globreg, run by `python -m globreg` and the `globreg` console script.
import glob
import os
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

ParallelCompile("REG_BUILD_JOBS", default=4).install()

here = os.path.dirname(os.path.abspath(__file__))
LAYERS = ("core", "search", "geometry", "rotation", "translation", "registration")


def library_sources():
    found = []
    for layer in LAYERS:
        found += sorted(glob.glob(os.path.join("reg", layer, "*.cpp"), root_dir=here))
    return found


def version():
    text = open(os.path.join(here, "pyproject.toml")).read()
    return re.search(r'^version = "([^"]+)"', text, re.M).group(1)


class build_ext_and_tool(build_ext):
    """The extension, then the command-line tool from the library objects it compiled."""

    def run(self):
        super().run()
        ext = self.extensions[0]
        flags = ["-std=c++17", "-O2"]
        library = self.compiler.object_filenames(library_sources(), output_dir=self.build_temp)
        tool = self.compiler.compile(
            ["io/point_file.cpp", "tools/globreg.cpp"], output_dir=self.build_temp,
            include_dirs=ext.include_dirs, macros=[("REG_VERSION", f'"{version()}"')],
            extra_postargs=flags)
        out = os.path.join(self.build_lib, "globreg", "bin")
        os.makedirs(out, exist_ok=True)
        self.compiler.link_executable(library + tool, "globreg", output_dir=out,
                                      libraries=["blas"], extra_postargs=["-pthread"],
                                      target_lang="c++")


setup(
    ext_modules=[
        Pybind11Extension(
            "globreg._core",
            ["python/globreg/_core.cpp"] + library_sources(),
            include_dirs=["."],
            libraries=["blas"],
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": build_ext_and_tool},
    # Out of the way of the CMake build directory, which is called build/.
    options={"build": {"build_base": "build-python"}},
)
