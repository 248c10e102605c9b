"""quorvel: which transcripts of several samples are found in several of
them, and in which. `quorvel.count(...)` and the command line `quorvel
FILE...` share one engine; `quorvel.brisden` is the Python API of records.

Nothing is imported here, so that `import quorvel.brisden` loads the
module and nothing else."""

__version__ = "0.3.0"

# The table's columns, in order: the command line's header and the values
# of each row that quorvel.count returns.
COLUMNS = ("chrom", "start", "end", "transcript_id", "exons", "strand",
           "found", "similar", "samples", "sample", "n_samples")


class InputError(ValueError):
    """Input refused: `path` (as given), `line` (None when no single line
    is to blame) and `reason`; str() reads "PATH: line N: reason"."""

    def __init__(self, path, line, reason):
        ValueError.__init__(self, path, line, reason)
        self.path = path
        self.line = line
        self.reason = reason

    def __str__(self):
        if self.line:
            return "%s: line %d: %s" % (self.path, self.line, self.reason)
        return "%s: %s" % (self.path, self.reason)


class ClusterError(OSError):
    """The Dask cluster of a run could not be reached, or had no worker to
    count on for longer than the run waits; str() reads "cluster ADDRESS:
    reason"."""

    def __init__(self, address, reason):
        OSError.__init__(self, "cluster %s: %s" % (address, reason))
        self.address = address
        self.reason = reason

    def __str__(self):
        return "cluster %s: %s" % (self.address, self.reason)


def count(inputs, *, sample_pattern=None, progress=None, rule="ends", max_shift=None,
          single_exon_overlap=None, jobs=None, memory=None, cluster=None, tmp=None):
    """Counts the transcripts of `inputs` and returns one tuple per
    transcript, in the columns of COLUMNS.

    `inputs` is a path (its identifiers name the samples, as
    <sample>.<n>.<n> or by `sample_pattern`, a regular expression whose
    group 1 is the sample), a list of paths (each file one sample, named
    after the file), or a mapping of sample name to path. "-" is standard
    input. `progress`, if given, is called now and then with the stage and
    the share done (None when not known).

    `rule` says which transcripts match. "ends" (the default): the same
    exon count, exons pairwise on the same chromosome, both ends of every
    pair at most `max_shift` bases apart (default 9). "introns": the same
    chromosome, strand and exon count, both ends of every intron at most
    `max_shift` apart (default 0), the outer ends free; single-exon
    transcripts match when they overlap by at least `single_exon_overlap`
    of the longer one (default 0.8, a number or a decimal text, more than
    0 and at most 1). Values that cannot be meant raise ValueError.

    `jobs` is the number of threads (None: one per core of the machine);
    the rows are the same for any. `memory` (bytes, or a size such as
    "2G") bounds the run's memory: fewer threads read at once, large keys
    are counted in pieces, and counting that does not fit beside the
    transcripts read is spilled to a folder of the run's own inside `tmp`
    (default: the system's temporary folder), removed however the run
    ends. `cluster` (a Dask scheduler's address or a distributed.Client)
    counts the pieces on that cluster's workers, from such a folder, which
    every worker must see under the same path.
    """
    from quorvel.counting import count_inputs
    return count_inputs(inputs, sample_pattern, progress, rule, max_shift, single_exon_overlap,
                        jobs, memory, cluster, tmp)
