"""Builds Brisol's wheel from the CMake project: the program of a preset (`static`, or the one
BRISOL_WHEEL_PRESET names: `static-arm64` for aarch64, `windows` for Windows on x86-64) goes into
the wheel's scripts as it is, with no Python in front of it, brisol-each beside it on Linux, and
the small package behind `python -m brisol` (packaging/python/brisol). A Linux program is
static, so its wheel is tagged for its processor on any Linux distribution, glibc or musl; the
Windows program needs no DLL beyond Windows' own.

    python3 -m build --wheel --no-isolation
    BRISOL_WHEEL_PRESET=static-arm64 python3 -m build --wheel --no-isolation
    BRISOL_WHEEL_PRESET=windows python3 -m build --wheel --no-isolation

Needs what the preset needs (CMake 3.25, Ninja, a C++20 compiler and static C and C++ libraries),
and setuptools and wheel.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
from distutils.command.build_scripts import build_scripts
from pathlib import Path

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

SOURCE = Path(__file__).resolve().parent
PRESET = os.environ.get("BRISOL_WHEEL_PRESET", "static")
BUILD = SOURCE / "build" / PRESET

# The ELF machine of the program, and the processor name in a wheel's platform tag. A static
# program for Linux 3.2 or later runs on the glibc systems of manylinux2014 (Linux 3.10) and on
# every musl system.
PROCESSORS = {62: "x86_64", 183: "aarch64"}
# The PE machine of a Windows program, and its platform tag.
WINDOWS_PLATFORMS = {0x8664: "win_amd64"}


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(brisol\s+VERSION\s+([0-9.]+)", text).group(1)


def readme_text():
    """README.md without the lines that mark its blocks for the tests, as the wheel's description."""
    lines = (SOURCE / "README.md").read_text().splitlines(keepends=True)
    return "".join(line for line in lines if not re.fullmatch(r"<!-- .* -->\n?", line))


def static_linux_platforms(data, path):
    """The platform tags of a static ELF program; an error for any other."""
    if data[4] != 2 or data[5] != 1:
        raise SystemExit(f"{path} is not a 64-bit little-endian ELF program")
    machine, = struct.unpack_from("<H", data, 18)
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    for index in range(phnum):
        kind, = struct.unpack_from("<I", data, phoff + index * phentsize)
        if kind == 3:  # PT_INTERP: the loader of a program linked with shared libraries
            raise SystemExit(f"{path} is not a static program: it names a loader")
    if machine not in PROCESSORS:
        raise SystemExit(f"{path} is for ELF machine {machine}, which no wheel tag here names")
    processor = PROCESSORS[machine]
    return [f"manylinux_2_17_{processor}", f"manylinux2014_{processor}",
            f"musllinux_1_1_{processor}"]


def windows_platforms(data, path):
    """The platform tag of a Windows program; an error for any other."""
    header, = struct.unpack_from("<I", data, 0x3C)
    if data[header:header + 4] != b"PE\0\0":
        raise SystemExit(f"{path} is not a Windows program")
    machine, = struct.unpack_from("<H", data, header + 4)
    if machine not in WINDOWS_PLATFORMS:
        raise SystemExit(f"{path} is for PE machine {machine:#x}, which no wheel tag here names")
    return [WINDOWS_PLATFORMS[machine]]


def program_platforms(path):
    data = Path(path).read_bytes()
    if data[:4] == b"\x7fELF":
        return static_linux_platforms(data, path)
    if data[:2] == b"MZ":
        return windows_platforms(data, path)
    raise SystemExit(f"{path} is neither an ELF nor a Windows program")


def source_date_epoch(build_dir):
    cache = Path(build_dir, "CMakeCache.txt").read_text()
    return re.search(r"^BRISOL_SOURCE_DATE_EPOCH:INTERNAL=([0-9]+)$", cache, re.M).group(1)


def built_programs(build_dir):
    return [path for path in Path(build_dir).iterdir() if path.name in ("brisol", "brisol.exe")]


class build_program(build_scripts):
    """The preset's program, built and installed stripped, where build_scripts puts scripts:
    from bin/ on Linux, with brisol-each, and from the top of a Windows install."""

    def run(self):
        subprocess.run(["cmake", "--preset", PRESET], cwd=SOURCE, check=True)
        # The wheel's files are dated, as the packages' are, with the time the CMake build dates
        # its files with (the last commit's, unless SOURCE_DATE_EPOCH says otherwise).
        os.environ.setdefault("SOURCE_DATE_EPOCH", source_date_epoch(BUILD))
        subprocess.run(["cmake", "--build", "--preset", PRESET], cwd=SOURCE, check=True)
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix,
                            "--component", "program", "--strip"], check=True)
            self.mkpath(self.build_dir)
            if Path(prefix, "brisol.exe").exists():
                programs = [Path(prefix, "brisol.exe")]
            else:
                programs = [Path(prefix, "bin", "brisol"), Path(prefix, "bin", "brisol-each")]
            for program in programs:
                shutil.copy2(program, Path(self.build_dir, program.name))


class ProgramDistribution(Distribution):
    """Installed with the platform's files (the wheel's root), as a program is not pure Python."""

    def has_ext_modules(self):
        return True


class bdist_program_wheel(bdist_wheel):
    """A wheel for the program's system and processor, whatever the Python, with the notices of
    what is linked into the program beside its licence."""

    def get_tag(self):
        program, = built_programs(self.get_finalized_command("build_scripts").build_dir)
        return "py3", "none", ".".join(program_platforms(program))

    @property
    def license_paths(self):
        return [*super().license_paths, str(BUILD / "packaging" / "THIRD-PARTY-NOTICES")]


# setuptools' own files go beside the CMake build, not into the source tree.
SETUPTOOLS_BUILD = f"build/wheel-{PRESET}"
os.makedirs(SOURCE / SETUPTOOLS_BUILD, exist_ok=True)

setup(
    version=project_version(),
    long_description=readme_text(),
    long_description_content_type="text/markdown",
    # What build_program makes takes the place of these scripts.
    scripts=["packaging/brisol-each"],
    distclass=ProgramDistribution,
    cmdclass={"build_scripts": build_program, "bdist_wheel": bdist_program_wheel},
    options={"build": {"build_base": SETUPTOOLS_BUILD}, "egg_info": {"egg_base": SETUPTOOLS_BUILD}},
)
