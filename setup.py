# The extension st4._st4, compiled with the library's own sources, so that
# the module needs no installed libst4. The sources are those that
# CMakeLists.txt builds the library from, so that a file added to the
# library there is compiled here too; the CMake build instead links the
# module with the static library it builds once for everything
# (python/CMakeLists.txt). Paths are relative to this directory, as
# setuptools wants them.
import pathlib
import re

from setuptools import Extension, setup

here = pathlib.Path(__file__).resolve().parent
cmake = (here / "CMakeLists.txt").read_text()
sources = sorted(set(re.findall(r"\blib/[\w/]+\.cpp\b", cmake)))
if not any(s.startswith("lib/forward/") for s in sources) or not any(
        s.startswith("lib/inverse/") for s in sources):
    raise SystemExit("setup.py: CMakeLists.txt names no library sources under lib/")
header = (here / "include" / "st4.h").read_text()
version = re.search(r'#define ST4_VERSION_STRING "([^"]+)"', header).group(1)

setup(
    version=version,
    package_dir={"": "python"},
    packages=["st4"],
    package_data={"st4": ["py.typed", "*.pyi"]},
    ext_modules=[
        Extension(
            "st4._st4",
            sources=["python/src/st4module.cpp", *sources],
            include_dirs=["include", "lib", "lib/common", "lib/forward", "lib/inverse"],
            language="c++",
            extra_compile_args=["-std=c++17", "-O3", "-fvisibility=hidden", "-pthread"],
            extra_link_args=["-pthread"],
        )
    ],
)
