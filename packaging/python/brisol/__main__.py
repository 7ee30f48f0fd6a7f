"""`python -m brisol ARGS` runs the installed program with ARGS, in place of this process."""

import os
import subprocess
import sys

from . import program


def main():
    path = program()
    if os.name == "nt":
        # Windows has no exec that keeps the process: the program runs as a child.
        sys.exit(subprocess.call([path, *sys.argv[1:]]))
    os.execv(path, [path, *sys.argv[1:]])


if __name__ == "__main__":
    main()
