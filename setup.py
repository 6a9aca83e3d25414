"""Builds the extension module velmora_impl with the project's own CMake build.

The package metadata is in pyproject.toml. Here the build of the one
extension module is handed to CMake, without the native tests, the test
module and GoogleTest, for the Python that runs the build, and the built
module is copied to where setuptools packs it.
"""

import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_FOLDER = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    """An extension module built by CMake: setuptools compiles none of it."""

    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        cmake_folder = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(SOURCE_FOLDER), "-B", str(cmake_folder),
                        "-DCMAKE_BUILD_TYPE=Release", "-DVELMORA_BUILD_TESTS=OFF",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(cmake_folder), "--target", extension.name,
                        "-j", jobs], check=True)
        destination = pathlib.Path(self.get_ext_fullpath(extension.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        # CMake names the module with the interpreter's extension suffix, as
        # setuptools does.
        self.copy_file(str(cmake_folder / self.get_ext_filename(extension.name)),
                       str(destination))


setup(ext_modules=[CMakeExtension("velmora_impl")], cmdclass={"build_ext": CMakeBuild},
      # The one extension module is the whole package: no Python files to find.
      packages=[], py_modules=[],
      # Beside the CMake build folders of `make build` and `make sanitize`.
      options={"build": {"build_base": "build-python"}})
