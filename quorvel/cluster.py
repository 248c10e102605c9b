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
import time

from quorvel import ClusterError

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


# How long a run waits for its scheduler to answer, and for a worker when
# the cluster has none left, before it gives up saying so.
PATIENCE = 60.0
POLL = 0.1  # seconds between looks at the pieces' state


def run_on_cluster(address, pairs, sample_pattern, output_fd, want_rows, progress, rule, jobs,
                   tmp, max_rows=0, patience=PATIENCE):
    """What the engine's run() returns under `rule` (a Rule), with the
    counting done by the cluster at `address` (a scheduler address, or a
    distributed Client). ClusterError when the scheduler cannot be reached,
    or no worker is left for `patience` seconds."""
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
                gather(address, pieces, results, patience)
            else:
                with connected(Client, address, patience) as client:
                    gather(client, pieces, results, patience)
        return _engine.finish(prepared, results, output_fd, want_rows)
    finally:
        if prepared is not None:
            _engine.close(prepared)


def connected(Client, address, patience):
    """A client of the scheduler at `address`; ClusterError if none answers
    within `patience` seconds."""
    try:
        return Client(address, set_as_default=False, timeout=patience)
    except (OSError, ValueError) as error:  # Dask's timeouts are OSErrors
        raise ClusterError(address, str(error) or type(error).__name__)


def scheduler_of(client):
    return getattr(client.scheduler, "address", None) or "(the client's)"


def workers_of(client):
    try:
        return len(client.scheduler_info().get("workers", ()))
    except (OSError, ValueError) as error:
        raise ClusterError(scheduler_of(client), "the scheduler stopped answering: %s" % error)


def gather(client, pieces, results, patience=PATIENCE):
    """The pieces counted on the client's cluster. A worker's failure is
    raised as it came; a cluster without a worker for `patience` seconds
    ends the wait with ClusterError (Dask itself would wait for ever)."""
    futures = client.map(count_piece, pieces, results, pure=False)
    try:
        workerless_since = None
        while not all(future.done() for future in futures):
            failed = [future for future in futures if future.status == "error"]
            if failed:
                break  # gather below raises its error
            if workers_of(client):
                workerless_since = None
            elif workerless_since is None:
                workerless_since = time.monotonic()
            elif time.monotonic() - workerless_since > patience:
                counted = sum(1 for future in futures if future.done())
                raise ClusterError(scheduler_of(client),
                                   "no worker left for %g s; %d of %d pieces counted"
                                   % (patience, counted, len(futures)))
            time.sleep(POLL)
        client.gather(futures)
    finally:
        client.cancel(futures)
