# Builds the Python module with setuptools and pybind11's helpers, offline, from Debian's packages
# (python3-pybind11, python3-numpy, a BLAS, nanoflann):
#
#   pip install --no-build-isolation .
#
# The extension compiles the library's sources itself (the CMake build is not needed), with the
# standalone host layer and the BLAS binding for a 32-bit-integer BLAS (-lblas).
import glob
import os

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

ParallelCompile("REG_BUILD_JOBS", default=8).install()

here = os.path.dirname(os.path.abspath(__file__))


def sources():
    found = ["python/globreg/_core.cpp"]
    for layer in ("core", "search", "geometry", "rotation", "translation", "registration"):
        found += sorted(glob.glob(os.path.join(layer, "*.cpp"), root_dir=here))
    return found


setup(
    ext_modules=[
        Pybind11Extension(
            "globreg._core",
            sources(),
            include_dirs=["."],
            libraries=["blas"],
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": build_ext},
    # Out of the way of the CMake build directory, which is called build/.
    options={"build": {"build_base": "build-python"}},
)
