"""setuptools' build backend, which writes the wheel itself where setuptools
cannot: before 70.1 setuptools needs the wheel package for that, which many
interpreters lack, and --no-build-isolation installs nothing."""

import base64
import hashlib
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import build_meta as _setuptools

try:
    from setuptools.command.bdist_wheel import bdist_wheel as _bdist_wheel
except ImportError:
    try:
        from wheel.bdist_wheel import bdist_wheel as _bdist_wheel
    except ImportError:
        _bdist_wheel = None

build_sdist = _setuptools.build_sdist
get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist

if _bdist_wheel:
    build_wheel = _setuptools.build_wheel
    get_requires_for_build_wheel = _setuptools.get_requires_for_build_wheel
    prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel
else:
    def get_requires_for_build_wheel(config_settings=None):
        return []

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        here = pathlib.Path(__file__).resolve().parent.parent
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            lib = work / "lib"
            setup = [sys.executable, str(here / "setup.py")]
            subprocess.run(setup + ["-q", "egg_info", "--egg-base", str(work)], cwd=here, check=True)
            subprocess.run(setup + ["-q", "build", "--build-base", str(work / "build"),
                                    "--build-lib", str(lib)], cwd=here, check=True)
            info = next(work.glob("*.egg-info"))
            metadata = (info / "PKG-INFO").read_text()
            fields = dict(line.split(": ", 1) for line in metadata.splitlines()[:3] if ": " in line)
            name, version = fields["Name"], fields["Version"]
            python = f"cp{sys.version_info.major}{sys.version_info.minor}"
            platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
            tag = f"{python}-{python}{sys.abiflags}-{platform}"
            dist_info = f"{name}-{version}.dist-info"
            wheel = f"{name}-{version}-{tag}.whl"
            files = {str(p.relative_to(lib)): p.read_bytes() for p in sorted(lib.rglob("*"))
                     if p.is_file()}
            files[f"{dist_info}/METADATA"] = metadata.encode()
            files[f"{dist_info}/top_level.txt"] = (info / "top_level.txt").read_bytes()
            files[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: st4_build\n"
                                           f"Root-Is-Purelib: false\nTag: {tag}\n").encode()
            record = []
            with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel, "w",
                                 zipfile.ZIP_DEFLATED) as archive:
                for path, data in files.items():
                    archive.writestr(path, data)
                    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
                    record.append(f"{path},sha256={digest.decode()},{len(data)}\n")
                record.append(f"{dist_info}/RECORD,,\n")
                archive.writestr(f"{dist_info}/RECORD", "".join(record))
        return wheel
