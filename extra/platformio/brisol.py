"""PlatformIO extra script: after each build of the firmware's Intel HEX image,
$BUILD_DIR/${PROGNAME}.hex, rewrites the checksum of every record of it in place with Brisol.

In platformio.ini, with this file copied into the project (here as scripts/brisol.py):

    [env:uno]
    extra_scripts = post:scripts/brisol.py
    custom_brisol = /opt/brisol/bin/brisol    ; optional: the program to run

Without custom_brisol it runs the brisol that the wheel installed into PlatformIO's own Python
(pip install brisol there), else the brisol on PATH. The run is `brisol IMAGE IMAGE`, always two
arguments, with no shell between and standard input from the null device, so no name can be
taken for anything else and no prompt can wait. It is quiet when it succeeds; when it fails, the
build fails with Brisol's message, and the image keeps its old bytes.
"""

import importlib.metadata
import shutil
import subprocess
import sys

Import("env")  # noqa: F821 (SCons provides Import to an SConscript)


def configured_program(env):
    if hasattr(env, "GetProjectOption"):
        return env.GetProjectOption("custom_brisol", "")
    return ""


def installed_program():
    """The program that the brisol wheel installed into this Python, if it is there."""
    try:
        files = importlib.metadata.distribution("brisol").files or []
    except importlib.metadata.PackageNotFoundError:
        return ""
    for file in files:
        if file.name in ("brisol", "brisol.exe"):
            return str(file.locate())
    return ""


def find_brisol(env):
    return configured_program(env) or installed_program() or shutil.which("brisol") or ""


def rewrite_in_place(target, source, env):
    program = find_brisol(env)
    if not program:
        sys.stderr.write(
            "brisol not found: pip install brisol into PlatformIO's Python, put it on PATH, "
            "or name it with custom_brisol in platformio.ini\n"
        )
        return 1
    for node in target:
        image = node.get_abspath()
        try:
            run = subprocess.run(
                [program, image, image],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
        except OSError as error:
            sys.stderr.write("cannot run %s: %s\n" % (program, error))
            return 1
        if run.returncode != 0:
            sys.stdout.write(run.stdout.decode("utf-8", "replace").replace("\r\n", "\n"))
            sys.stdout.flush()
            return 1
    return 0


env.AddPostAction(  # noqa: F821
    "$BUILD_DIR/${PROGNAME}.hex",
    env.Action(rewrite_in_place, "Rewriting the checksums of $TARGET"),  # noqa: F821
)
