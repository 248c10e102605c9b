"""Builds quorvel.brisden and the command line's engine quorvel._engine
with the project's CMake build and packages them.

`python -m pip install .` (or `--no-build-isolation .` without a package
index) runs CMake for the interpreter that runs pip and places both built
modules inside the package next to quorvel/*.py; the `quorvel` command runs
the command line of quorvel/command.py, as `python -m quorvel` does.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
NAME = "quorvel"


def _version():
    """The package's own __version__, read without importing it."""
    with open(os.path.join(ROOT, NAME, "__init__.py")) as stream:
        for line in stream:
            if line.startswith("__version__"):
                return line.split("=")[1].strip().strip("\"'")
    raise RuntimeError("no __version__ in quorvel/__init__.py")


VERSION = _version()


class CMakeExtension(Extension):
    """An extension module of the CMake project; CMake knows its sources.
    `target` is its CMake target."""

    def __init__(self, name, target):
        Extension.__init__(self, name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Configures the CMake project for this very interpreter once and
    builds each extension's target into the package folder."""

    def build_extension(self, ext):
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        build_dir = os.path.abspath(self.build_temp)
        output_dir = os.path.dirname(target)
        if getattr(self, "_configured_for", None) != output_dir:
            # The core's C++ tests are for the repository's own test runs.
            subprocess.check_call([
                "cmake", "-S", ROOT, "-B", build_dir,
                "-DPython_EXECUTABLE=" + sys.executable,
                "-DQUORVEL_OUTPUT_DIR=" + output_dir,
                "-DCMAKE_BUILD_TYPE=Release",
                "-DQUORVEL_CPP_TESTS=OFF",
            ])
            self._configured_for = output_dir
        subprocess.check_call(["cmake", "--build", build_dir, "--target", ext.target, "-j2"])
        if not os.path.isfile(target):
            raise RuntimeError("CMake did not produce %s" % target)


def _existing_bdist_wheel():
    try:  # setuptools 70.1 and later
        from setuptools.command.bdist_wheel import bdist_wheel
        return bdist_wheel
    except ImportError:
        pass
    try:
        from wheel.bdist_wheel import bdist_wheel
        return bdist_wheel
    except ImportError:
        return None


def _record_hash(path):
    with open(path, "rb") as stream:
        digest = hashlib.sha256(stream.read()).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class MinimalBdistWheel(Command):
    """Writes a wheel for this interpreter when neither setuptools nor the
    `wheel` package provides bdist_wheel (older setuptools without `wheel`
    installed, as on machines without a package index)."""

    description = "build a wheel (minimal, for this interpreter only)"
    user_options = [("dist-dir=", "d", "directory to put the wheel in")]

    def initialize_options(self):
        self.dist_dir = None

    def finalize_options(self):
        if self.dist_dir is None:
            self.dist_dir = "dist"

    def run(self):
        self.run_command("build")
        build_lib = self.get_finalized_command("build").build_platlib
        egg_info = self.get_finalized_command("egg_info")
        self.run_command("egg_info")
        stage = os.path.join(self.get_finalized_command("build").build_base, "wheel-stage")
        if os.path.exists(stage):
            shutil.rmtree(stage)
        shutil.copytree(build_lib, stage)
        dist_info = os.path.join(stage, "%s-%s.dist-info" % (NAME, VERSION))
        self.egg2dist(egg_info.egg_info, dist_info)
        with open(os.path.join(dist_info, "WHEEL"), "w") as stream:
            stream.write("Wheel-Version: 1.0\nGenerator: quorvel setup.py\n"
                         "Root-Is-Purelib: false\nTag: %s\n" % self.tag())
        self.write_wheel(stage, dist_info)

    @staticmethod
    def tag():
        interpreter = "cp%d%d" % sys.version_info[:2]
        abi = "cp" + sysconfig.get_config_var("SOABI").split("-")[1]
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        return "%s-%s-%s" % (interpreter, abi, platform)

    def egg2dist(self, egg_info_dir, dist_info_dir):
        """Turns the .egg-info directory into a .dist-info directory (also
        called by setuptools when it prepares the metadata)."""
        if os.path.exists(dist_info_dir):
            shutil.rmtree(dist_info_dir)
        os.makedirs(dist_info_dir)
        shutil.copyfile(os.path.join(egg_info_dir, "PKG-INFO"),
                        os.path.join(dist_info_dir, "METADATA"))
        for name in ("top_level.txt", "entry_points.txt"):
            source = os.path.join(egg_info_dir, name)
            if os.path.isfile(source):
                shutil.copyfile(source, os.path.join(dist_info_dir, name))

    def write_wheel(self, stage, dist_info):
        os.makedirs(self.dist_dir, exist_ok=True)
        wheel = os.path.join(self.dist_dir, "%s-%s-%s.whl" % (NAME, VERSION, self.tag()))
        record = os.path.join(dist_info, "RECORD")
        lines = []
        with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
            for folder, _, files in sorted(os.walk(stage)):
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    arcname = os.path.relpath(path, stage).replace(os.sep, "/")
                    archive.write(path, arcname)
                    lines.append("%s,%s,%d" % (arcname, _record_hash(path), os.path.getsize(path)))
            lines.append(os.path.relpath(record, stage).replace(os.sep, "/") + ",,")
            with open(record, "w") as stream:
                stream.write("\n".join(lines) + "\n")
            archive.write(record, os.path.relpath(record, stage).replace(os.sep, "/"))


commands = {"build_ext": CMakeBuild}
if _existing_bdist_wheel() is None:
    commands["bdist_wheel"] = MinimalBdistWheel

setup(
    name=NAME,
    version=VERSION,
    description="Count the transcripts of several samples found in several of them, and in which",
    packages=[NAME],
    ext_modules=[CMakeExtension("quorvel.brisden", "brisden"),
                 CMakeExtension("quorvel._engine", "_engine")],
    entry_points={"console_scripts": ["quorvel = quorvel.command:main"]},
    cmdclass=commands,
    python_requires=">=3.6",
    zip_safe=False,
    options={"build": {"build_base": os.path.join("build", "setuptools")}},
)
