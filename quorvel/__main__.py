"""python -m quorvel FILE...: the same as the installed `quorvel` command."""

import sys

from quorvel.command import main

if __name__ == "__main__":
    sys.exit(main())
