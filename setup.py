"""Builds quorvel.brisden with the project's CMake build and packages it.

`python -m pip install .` (or `--no-build-isolation .` without a package
index) runs CMake for the interpreter that runs pip and places the built
module inside the package next to quorvel/*.py; the `quorvel` command runs
the command line of quorvel/__main__.py.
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
VERSION = "0.1.0"


class CMakeExtension(Extension):
    """The extension module; CMake knows its sources."""

    def __init__(self, name):
        Extension.__init__(self, name, sources=[])


class CMakeBuild(build_ext):
    """Configures and builds the CMake project for this very interpreter."""

    def build_extension(self, ext):
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        build_dir = os.path.abspath(self.build_temp)
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DQUORVEL_OUTPUT_DIR=" + os.path.dirname(target),
            "-DCMAKE_BUILD_TYPE=Release",
        ])
        subprocess.check_call(["cmake", "--build", build_dir, "-j2"])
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
    description="Read GTF files into exon and transcript records and count matching transcripts",
    packages=[NAME],
    ext_modules=[CMakeExtension("quorvel.brisden")],
    entry_points={"console_scripts": ["quorvel = quorvel.__main__:console"]},
    cmdclass=commands,
    python_requires=">=3.6",
    zip_safe=False,
    options={"build": {"build_base": os.path.join("build", "setuptools")}},
)
