"""The pieces of a run counted on a Dask distributed cluster.

The run reads its inputs here and writes its pieces of counting work into
a folder of its own inside `tmp`, which every worker must see under the
same path; Dask's scheduler hands the pieces to the workers (quorvel must
be importable there), each writes its matches beside its piece, and the
run puts them together and writes the table. The folder is removed
however the run ends."""

import os
import sys
import tempfile

NO_DASK = ("--cluster needs Dask's distributed scheduler (Debian: python3-distributed), "
           "which %s cannot import")


class ClusterUnavailable(Exception):
    """Dask's distributed package cannot be imported here."""


def client_class():
    """distributed.Client, or ClusterUnavailable."""
    try:
        from distributed import Client
    except ImportError:
        raise ClusterUnavailable(NO_DASK % sys.executable)
    return Client


def count_piece(piece, result):
    """A worker's task: one piece counted, its matches written to `result`."""
    from quorvel import _engine
    _engine.count_piece(piece, result)
    return result


def run_on_cluster(address, pairs, sample_pattern, output_fd, want_rows, progress, rule, jobs,
                   tmp, max_rows=0):
    """What the engine's run() returns under `rule` (a Rule), with the
    counting done by the cluster at `address` (a scheduler address, or a
    distributed Client)."""
    Client = client_class()
    from quorvel import _engine
    parent = os.fsencode(tempfile.gettempdir() if tmp is None else tmp)
    prepared = None
    try:
        # The engine makes the run's folder inside `parent` and removes it.
        prepared, pieces = _engine.prepare(pairs, sample_pattern, progress, jobs, parent,
                                           max_rows, rule.spec(), rule.heading(), True)
        results = [piece + b".matches" for piece in pieces]
        if pieces:
            if isinstance(address, Client):
                gather(address, pieces, results)
            else:
                with Client(address, set_as_default=False) as client:
                    gather(client, pieces, results)
        return _engine.finish(prepared, results, output_fd, want_rows)
    finally:
        if prepared is not None:
            _engine.close(prepared)


def gather(client, pieces, results):
    futures = client.map(count_piece, pieces, results, pure=False)
    try:
        client.gather(futures)
    finally:
        client.cancel(futures)
