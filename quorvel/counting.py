"""quorvel.count: the engine of the command line, as a function."""

import decimal
import operator
import os
import re
import tempfile

from quorvel import COLUMNS, InputError, __version__  # noqa: F401

STDIN = "-"
STDIN_NAME = "<stdin>"
SAMPLE_ENDINGS = (".gz", ".gtf", ".gff", ".gff3")
# What separates the table's fields, its `samples` entries and, in
# `similar`, a sample from its identifier: no sample name given may hold
# them (names taken from identifiers are written as the identifiers are).
SAMPLE_SEPARATORS = ("\t", "|", ":")


class Input(object):
    """One input: a path (or "-" for standard input) and its sample name,
    None when the identifiers name the samples."""

    def __init__(self, path, sample=None):
        self.path = path
        self.sample = sample

    @property
    def shown(self):
        return STDIN_NAME if self.path == STDIN else self.path

    def engine_pair(self):
        if self.path == STDIN:
            return (b"", self.sample)
        return (os.fsencode(self.path), self.sample)


def sample_from_path(path):
    """The file's name without its folder and its .gtf/.gff/.gz endings."""
    if path == STDIN:
        return "stdin"
    name = os.path.basename(path)
    stripped = True
    while stripped:
        stripped = False
        for ending in SAMPLE_ENDINGS:
            if name.lower().endswith(ending) and len(name) > len(ending):
                name = name[:-len(ending)]
                stripped = True
    return name


RULES = ("ends", "introns")
DEFAULT_MAX_SHIFT = {"ends": 9, "introns": 0}
DEFAULT_SINGLE_EXON_OVERLAP = "0.8"
MAX_OVERLAP_DECIMALS = 18
LARGEST_SHIFT = 2 ** 64 - 1
DECIMAL_TEXT = re.compile(r"[0-9]+(?:\.[0-9]*)?|\.[0-9]+")

# How the options are named in messages: quorvel.count's keywords; the
# command line gives its own.
KEYWORD_NAMES = {"rule": "rule", "max_shift": "max_shift",
                 "single_exon_overlap": "single_exon_overlap", "introns": "rule='introns'"}


class Rule(object):
    """A matching rule and its parameters, checked and normalised; `text`
    reads "rule=introns max_shift=0 single_exon_overlap=0.8" (the overlap
    under introns only), as the table's first line and the summary show."""

    def __init__(self, kind, max_shift, overlap_digits, overlap_decimals):
        self.kind = kind
        self.max_shift = max_shift
        self.overlap_digits = overlap_digits      # the overlap is
        self.overlap_decimals = overlap_decimals  # digits / 10**decimals

    @property
    def overlap_text(self):
        digits = str(self.overlap_digits).rjust(self.overlap_decimals + 1, "0")
        if not self.overlap_decimals:
            return digits
        return digits[:-self.overlap_decimals] + "." + digits[-self.overlap_decimals:]

    @property
    def text(self):
        text = "rule=%s max_shift=%d" % (self.kind, self.max_shift)
        if self.kind == "introns":
            text += " single_exon_overlap=" + self.overlap_text
        return text

    def spec(self):
        """What the engine takes: (kind, max_shift, numerator, denominator)."""
        return (self.kind, self.max_shift, self.overlap_digits, 10 ** self.overlap_decimals)

    def heading(self):
        return "quorvel %s %s" % (__version__, self.text)


def make_rule(rule="ends", max_shift=None, single_exon_overlap=None, names=KEYWORD_NAMES):
    """The Rule for these options (None: the rule's default). Values that
    cannot be meant raise ValueError, values of the wrong type TypeError;
    the messages name the options as `names` does."""
    if not isinstance(rule, str) or rule not in RULES:
        raise ValueError("%s must be 'ends' or 'introns', not %r" % (names["rule"], rule))
    if max_shift is None:
        max_shift = DEFAULT_MAX_SHIFT[rule]
    elif isinstance(max_shift, bool):
        raise TypeError("%s must be an int, not bool" % names["max_shift"])
    else:
        try:
            max_shift = operator.index(max_shift)
        except TypeError:
            raise TypeError("%s must be an int, not %s"
                            % (names["max_shift"], type(max_shift).__name__))
    if max_shift < 0:
        raise ValueError("%s must be 0 or more bases, not %d" % (names["max_shift"], max_shift))
    if max_shift > LARGEST_SHIFT:
        raise ValueError("%s must be at most 2**64 - 1, not %d" % (names["max_shift"], max_shift))
    if single_exon_overlap is not None and rule != "introns":
        raise ValueError("%s applies only under %s"
                         % (names["single_exon_overlap"], names["introns"]))
    if single_exon_overlap is None:
        single_exon_overlap = DEFAULT_SINGLE_EXON_OVERLAP
    digits, decimals = overlap_share(single_exon_overlap, names["single_exon_overlap"])
    return Rule(rule, max_shift, digits, decimals)


def overlap_share(value, name):
    """(digits, decimals) of a share more than 0 and at most 1, given as a
    decimal text, an int, a float (as its repr reads) or a Decimal."""
    if isinstance(value, str):
        if not DECIMAL_TEXT.fullmatch(value):
            raise ValueError("%s must be a decimal fraction such as 0.8, not %r" % (name, value))
        share = decimal.Decimal(value)
    elif isinstance(value, bool) or not isinstance(value, (int, float, decimal.Decimal)):
        raise TypeError("%s must be a number or a decimal text, not %s"
                        % (name, type(value).__name__))
    else:
        share = decimal.Decimal(repr(value) if isinstance(value, float) else value)
    if not share.is_finite() or not 0 < share <= 1:
        raise ValueError("%s must be more than 0 and at most 1, not %s" % (name, value))
    if share.adjusted() < -MAX_OVERLAP_DECIMALS:
        raise ValueError("%s may have at most %d decimals, not %s"
                         % (name, MAX_OVERLAP_DECIMALS, value))
    text = format(share, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    whole, _, fraction = text.partition(".")
    if len(fraction) > MAX_OVERLAP_DECIMALS:
        raise ValueError("%s may have at most %d decimals, not %d"
                         % (name, MAX_OVERLAP_DECIMALS, len(fraction)))
    return int(whole + fraction), len(fraction)


def _path(value):
    path = os.fspath(value)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    return path


def resolve_inputs(inputs):
    """The inputs of quorvel.count as a list of Input: a path, a list of
    paths or a mapping of sample name to path."""
    if isinstance(inputs, (str, bytes)) or hasattr(inputs, "__fspath__"):
        return [Input(_path(inputs))]
    if hasattr(inputs, "items"):
        return [Input(_path(path), str(name)) for name, path in inputs.items()]
    paths = [_path(path) for path in inputs]
    if len(paths) == 1:
        return [Input(paths[0])]
    return [Input(path, sample_from_path(path)) for path in paths]


def check_inputs(inputs, sample_pattern):
    """Raises ValueError for inputs that cannot be told apart."""
    if not inputs:
        raise ValueError("no input given")
    if sum(1 for item in inputs if item.path == STDIN) > 1:
        raise ValueError("standard input (-) can be given only once")
    seen = {}
    for item in inputs:
        if item.sample is None:
            continue
        if not item.sample:
            raise ValueError("%s: the sample name is empty" % item.shown)
        separators = [c for c in SAMPLE_SEPARATORS if c in item.sample]
        if separators:
            raise ValueError("%s: the sample name %r holds %s, which the table uses to "
                             "separate names; choose another with NAME=PATH"
                             % (item.shown, item.sample,
                                " and ".join(repr(c) for c in separators)))
        if item.sample in seen:
            raise ValueError("%s and %s are both sample %r; name them apart with NAME=PATH"
                             % (seen[item.sample], item.shown, item.sample))
        seen[item.sample] = item.shown
    if sample_pattern is not None and (len(inputs) > 1 or inputs[0].sample is not None):
        raise ValueError("the sample pattern applies to one file whose identifiers name "
                         "the samples; with several files each file is one sample")


# Bytes per range of a large plain file read on several threads; set only
# by the tests, to put range edges on every kind of line.
RANGE_BYTES_VARIABLE = "QUORVEL_RANGE_BYTES"


def default_jobs():
    """The machine's cores (those this process may run on, where known)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def check_jobs(jobs):
    """`jobs` as an int of at least 1 (None: the machine's cores)."""
    if jobs is None:
        return default_jobs()
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError("jobs must be an int, not %s" % type(jobs).__name__)
    if jobs < 1:
        raise ValueError("jobs must be at least 1, not %d" % jobs)
    return jobs


# Rows counted together at most; set only by the tests, to cut keys by
# position at every row.
SHARD_ROWS_VARIABLE = "QUORVEL_SHARD_ROWS"

# With --memory: spill to disk and count batches of this many rows; set
# only by the tests, to spill fixtures that fit in any bound.
SPILL_ROWS_VARIABLE = "QUORVEL_SPILL_ROWS"

# With --memory: write the exons to disk while reading, from the first
# line, this many at a time; set only by the tests.
SPILL_EXONS_VARIABLE = "QUORVEL_SPILL_EXONS"

SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([KMGT]?)(?:I?B)?\s*$", re.IGNORECASE)
SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def parse_size(text):
    """Bytes of a size as written: 2G, 512M, 1.5g, 1000000 (K, M, G, T are
    powers of 1024); ValueError for anything else."""
    match = SIZE.match(text)
    if not match:
        raise ValueError("%r is not a size (e.g. 2G, 512M)" % text)
    value = int(float(match.group(1)) * SIZE_UNITS[match.group(2).upper()])
    if value < 1:
        raise ValueError("%r: the size must be above 0" % text)
    return value


def check_memory(memory):
    """`memory` in bytes (None: no bound); an int or a size as written."""
    if memory is None:
        return 0
    if isinstance(memory, str):
        return parse_size(memory)
    if isinstance(memory, bool) or not isinstance(memory, int):
        raise TypeError("memory must be an int or a str such as '2G', not %s"
                        % type(memory).__name__)
    if memory < 1:
        raise ValueError("memory must be above 0, not %d" % memory)
    return memory


# Seconds a cluster run waits for its scheduler, or for a worker when none
# is left; set only by the tests, to see it give up soon.
CLUSTER_PATIENCE_VARIABLE = "QUORVEL_CLUSTER_PATIENCE"


def cluster_unavailable():
    """Why --cluster cannot be used here (Dask missing), or None."""
    from quorvel.cluster import ClusterUnavailable, client_class
    try:
        client_class()
    except ClusterUnavailable as error:
        return str(error)
    return None


def cluster_patience():
    from quorvel.cluster import PATIENCE
    return _knob(CLUSTER_PATIENCE_VARIABLE) or PATIENCE


WHOLE_NUMBER = re.compile(r"^[0-9]+$")


def _knob(variable):
    """A test setting's whole number from the environment (0: unset or
    empty); any other text is a mistake worth saying, never ignored."""
    text = os.environ.get(variable, "").strip()
    if not text:
        return 0
    if not WHOLE_NUMBER.match(text):
        raise ValueError("%s must be a whole number of 0 or more, not %r" % (variable, text))
    value = int(text)
    if value > 2 ** 64 - 1:
        raise ValueError("%s must be at most 2**64 - 1, not %s" % (variable, text))
    return value


def tuning():
    """The test settings the engine takes: (range_bytes, shard_rows,
    spill_rows, spill_exons), each 0 where unset."""
    return (_knob(RANGE_BYTES_VARIABLE), _knob(SHARD_ROWS_VARIABLE), _knob(SPILL_ROWS_VARIABLE),
            _knob(SPILL_EXONS_VARIABLE))


def spill_parent(tmp):
    """The folder in which a run makes its own temporary folder."""
    return tempfile.gettempdir() if tmp is None else _path(tmp)


def run(inputs, sample_pattern=None, output_fd=-1, want_rows=True, progress=None, rule=None,
        jobs=1, memory=None, cluster=None, tmp=None):
    """The engine on resolved inputs under `rule` (a Rule; None: the
    default): (rows or None, [(sample, transcripts)], [rows found in 0, 1,
    ... samples]). Refusals raise InputError, system failures OSError (with
    the path: an input, the output's None, or the run's temporary folder
    inside `tmp` when `memory` made it spill), a bad pattern ValueError."""
    from quorvel import _engine
    check_inputs(inputs, sample_pattern)
    if rule is None:
        rule = make_rule()
    jobs = check_jobs(jobs)
    memory = check_memory(memory)
    pairs = [item.engine_pair() for item in inputs]
    if tmp is not None and not os.path.isdir(tmp):
        raise ValueError("%s: not a folder (--tmp)" % tmp)
    settings = tuning()
    try:
        if cluster is not None:
            from quorvel.cluster import run_on_cluster
            return run_on_cluster(cluster, pairs, sample_pattern, output_fd, want_rows, progress,
                                  rule, min(jobs, 1024), tmp, settings[1], cluster_patience())
        return _engine.run(pairs, sample_pattern, output_fd, want_rows, progress,
                           rule=rule.spec(), heading=rule.heading(), jobs=min(jobs, 1024),
                           memory=min(memory, 2 ** 63), tmp=os.fsencode(spill_parent(tmp)),
                           tuning=settings)
    except _engine.InputError as error:
        index, line, reason = error.args
        raise InputError(inputs[index].shown, line or None, reason)
    except _engine.PatternError as error:
        raise ValueError("sample pattern %r: %s" % (sample_pattern, error))


def count_inputs(inputs, sample_pattern, progress, rule="ends", max_shift=None,
                 single_exon_overlap=None, jobs=None, memory=None, cluster=None, tmp=None):
    """quorvel.count's work."""
    chosen = make_rule(rule, max_shift, single_exon_overlap)
    rows, _, _ = run(resolve_inputs(inputs), sample_pattern, -1, True, progress, chosen, jobs,
                     memory, cluster, tmp)
    return rows
