"""Builds the morvextools package with CMake: the library and the compiled
module (_core) in a build folder of their own, then the module and the
library side by side in the package (the module finds the library through
its $ORIGIN run path). Driven by pyproject.toml; see docs/python-install.md.

Environment: MORVEX_CMAKE_ARGS adds configuration options, MORVEX_BUILD_JOBS
sets the parallel build jobs (default: the machine's CPUs, at most 8)."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(MorvexTools\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("no project version in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the module target, then copies the module and
    the library into the package folder of the build."""

    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DMORVEX_BUILD_PYTHON=ON", "-DMORVEX_PYTHON_BUNDLE_LIBRARY=ON",
            "-DMORVEX_BUILD_TESTS=OFF", "-DMORVEX_BUILD_BENCHMARKS=OFF",
            "-DMORVEX_BUILD_APPS=OFF", "-DMORVEX_BUILD_FUZZ=OFF",
        ] + shlex.split(os.environ.get("MORVEX_CMAKE_ARGS", ""))
        jobs = os.environ.get("MORVEX_BUILD_JOBS",
                              str(min(os.cpu_count() or 1, 8)))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", jobs,
                        "--target", "morvextools_core"], check=True)

        package = build / "python" / "morvextools"
        cores = sorted(package.glob("_core*.so"))
        libraries = sorted(package.glob("libMorvexTools.so*"))
        if len(cores) != 1 or not libraries:
            raise RuntimeError(f"the CMake build left no module and library "
                               f"in {package}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(cores[0], target)
        for library in libraries:
            shutil.copy2(library, target.parent / library.name)


setup(
    version=project_version(),
    ext_modules=[Extension("morvextools._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Away from the CMake build folder that the README's commands use.
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)
