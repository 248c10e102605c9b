"""quorvel: which transcripts of several samples are found in several of
them, and in which. `quorvel.count(...)` and the command line `quorvel
FILE...` share one engine; `quorvel.brisden` is the Python API of records."""

__version__ = "0.2.0"

from quorvel.counting import COLUMNS, InputError, count  # noqa: E402,F401
