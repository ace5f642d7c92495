# The extension compiles the library's own sources, found under ../lib, so
# that the module needs no installed libst4 and picks up new library files.
# setuptools takes only paths relative to this directory.
import os
import pathlib
import re

from setuptools import Extension, setup

here = pathlib.Path(__file__).resolve().parent
root = here.parent
lib = root / "lib"
cores = ["common", "forward", "inverse"]
files = [here / "src" / "st4module.cpp", *sorted(lib.glob("*.cpp"))]
files += sorted(p for core in cores for p in (lib / core).glob("*.cpp"))
sources = [os.path.relpath(p, here) for p in files]
header = (root / "include" / "st4.h").read_text()
version = re.search(r'#define ST4_VERSION_STRING "([^"]+)"', header).group(1)

setup(
    version=version,
    packages=["st4"],
    package_data={"st4": ["py.typed", "*.pyi"]},
    include_package_data=False,
    ext_modules=[
        Extension(
            "st4._st4",
            sources=sources,
            include_dirs=[str(root / "include"), str(lib)] + [str(lib / core) for core in cores],
            language="c++",
            extra_compile_args=["-std=c++17", "-O3", "-fvisibility=hidden", "-pthread"],
            extra_link_args=["-pthread"],
        )
    ],
)
