"""Cost of the calling conventions when no profiler is active.

Every method of the module checks once per call whether a profile function
is installed. This sets a cheap method of ours beside a built-in method of
the same shape (no arguments, returns a small int) so the difference shows
what our calling convention adds:

    python bench/call_overhead.py
"""

import os
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quorvel import brisden  # noqa: E402

LINE = 'chr1\tsrc\texon\t10\t20\t.\t+\t.\tgene_id "g"; transcript_id "s.1.1"; exon_number "1";'


def per_call(statement, namespace, number=2000000, repeat=5):
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=repeat)) / number


def main():
    exon = brisden.Exon(LINE)
    transcript = brisden.Transcript()
    transcript += exon
    values = [1]
    namespace = {"exon": exon, "transcript": transcript, "values": values}
    rows = [
        ("list.__len__ via len(values) (built-in baseline)", "len(values)"),
        ("values.count(1) (built-in method, one argument)", "values.count(1)"),
        ("exon.get_start()", "exon.get_start()"),
        ("len(transcript)", "len(transcript)"),
        ("transcript.get_found()", "transcript.get_found()"),
    ]
    print("Python %s, no profiler active" % sys.version.split()[0])
    for label, statement in rows:
        print("%-52s %6.1f ns per call" % (label, per_call(statement, namespace) * 1e9))


if __name__ == "__main__":
    main()
