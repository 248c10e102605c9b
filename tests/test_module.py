"""Module initialisation: documentation, namespace, code tables and patterns,
re-import, sub-interpreters, package-relative imports, failed
initialisation and initialising as the main program."""

import builtins
import importlib.machinery
import json
import os
import re
import shutil
import sys
import tempfile
import textwrap
import unittest

from quorvel import brisden
from tests.support import ROOT, gtf_line, run_python

MULTI_PHASE = sys.version_info >= (3, 7)

MODULE_DOC = ("Module to compare GTF files and anotate each transcripts\n"
              "with the number of time it was found in the GTF")
OWN_NAMES = ["__builtins__", "Exon", "Transcript", "re", "sys",
             "GENE_ID_REG", "TRANSCRIPT_ID_REG", "EXON_NUMBER_REG", "SAMPLE_REG",
             "_CHR2NUM", "_NUM2CHR", "_STANRD2NUM", "_NUM2STRAND",
             "get_transcr_from_gtf", "get_transc_counts_from_gtf", "tests", "__test__"]
IMPORT_SYSTEM_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                       "__file__"}
FUNCTION_DOCS = [
    ("get_transcr_from_gtf", "From a GTF file, extract all the transcripts and exons and return\n"
                             "    a list of all transcripts objects.\n    "),
    ("get_transc_counts_from_gtf", "Counts occurence of the transcripts in the gtf\n"
                                   "    and return the resutls in a list"),
    ("tests", None),
]
PATTERNS = [
    ("GENE_ID_REG", 'gene_id "(.*?)"'),
    ("TRANSCRIPT_ID_REG", 'transcript_id "(.*?)"'),
    ("EXON_NUMBER_REG", 'exon_number "(.*?)"'),
    ("SAMPLE_REG", r"(.*)\.\d+\.\d+"),
]
CHROMOSOMES = ["chr%d" % n for n in range(1, 24)] + ["chrX", "chrY", "chrM"]
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded "
                      "into one interpreter per process.")

SAMPLED = 'gene_id "G1"; transcript_id "liver.1.4"; exon_number "2";'

SUBINTERPRETER_RUNNER = """
def subinterpreter_runner():
    try:
        from _testcapi import run_in_subinterp
        return run_in_subinterp
    except ImportError:
        pass
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        return None

    def run(code):
        try:  # 3.12 makes isolated ones by default, which refuse the module
            interpreter = interpreters.create(isolated=False)
        except TypeError:
            interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, code)
        finally:
            interpreters.destroy(interpreter)
    return run
"""


def built_module_path():
    """The built module that this interpreter's import system picks."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(ROOT, "quorvel", "brisden" + suffix)
        if os.path.isfile(path):
            return path
    raise AssertionError("no built module for this interpreter in quorvel/")


def run_json(testcase, code, **kwargs):
    """Runs `code` in a fresh interpreter; its last output line is JSON."""
    result = run_python(textwrap.dedent(code), **kwargs)
    testcase.assertEqual(result.returncode, 0, result.stderr)
    return json.loads(result.stdout.splitlines()[-1])


class NamespaceTest(unittest.TestCase):

    def test_documentation(self):
        self.assertEqual(brisden.__doc__, MODULE_DOC)

    def test_own_attributes_follow_the_import_system_ones_in_order(self):
        # in a fresh interpreter: other tests rebind attributes, which moves them
        names = run_json(self, """
            import json
            import quorvel.brisden
            print(json.dumps(list(vars(quorvel.brisden))))
            """)
        self.assertLessEqual(set(names) - set(OWN_NAMES), IMPORT_SYSTEM_NAMES)
        if MULTI_PHASE:
            self.assertEqual(names[-len(OWN_NAMES):], OWN_NAMES)
        else:  # the import system adds __file__ once the entry point has returned
            self.assertEqual(names[-len(OWN_NAMES) - 1:], OWN_NAMES + ["__file__"])

    def test_bound_modules_and_test_dict(self):
        self.assertIs(brisden.__builtins__, builtins)
        self.assertIs(brisden.re, re)
        self.assertIs(brisden.sys, sys)
        self.assertIs(type(brisden.__test__), dict)
        self.assertEqual(brisden.__test__, {})
        self.assertEqual(brisden.__name__, "quorvel.brisden")

    def test_types(self):
        table = [(brisden.Exon, "Exon", "Contains GTF infos about xons"),
                 (brisden.Transcript, "Transcript", "Transcript is a collection of exons")]
        for cls, name, doc in table:
            with self.subTest(name):
                self.assertEqual((cls.__module__, cls.__qualname__), ("quorvel.brisden", name))
                self.assertEqual(cls.__doc__, doc)
        self.assertEqual(brisden.Transcript.__iadd__.__doc__, "Add an exon to the Transcript")

    def test_functions(self):
        for name, doc in FUNCTION_DOCS:
            with self.subTest(name):
                function = getattr(brisden, name)
                self.assertIs(type(function), type(len))
                self.assertEqual(function.__name__, name)
                self.assertEqual(function.__module__, "quorvel.brisden")
                self.assertIsNone(function.__self__)  # bound to no object
                self.assertEqual(function.__doc__, doc)


class TablesAndPatternsTest(unittest.TestCase):

    def test_chromosome_tables(self):
        self.assertEqual(list(brisden._CHR2NUM.items()), list(zip(CHROMOSOMES, range(1, 27))))
        self.assertEqual(list(brisden._NUM2CHR.items()), list(zip(range(1, 27), CHROMOSOMES)))

    def test_strand_tables(self):
        self.assertEqual(list(brisden._STANRD2NUM.items()), [("+", 1), ("-", 0), (".", 3)])
        self.assertEqual(list(brisden._NUM2STRAND.items()), [(1, "+"), (0, "-"), (3, ".")])

    def test_tables_are_separate_plain_dicts(self):
        tables = [brisden._CHR2NUM, brisden._NUM2CHR, brisden._STANRD2NUM, brisden._NUM2STRAND]
        self.assertEqual([type(table) for table in tables], [dict] * 4)
        self.assertEqual(len({id(table) for table in tables}), 4)

    def test_missing_keys(self):
        table = [("_CHR2NUM", "chrMT"), ("_CHR2NUM", 1), ("_CHR2NUM", "chrx"),
                 ("_CHR2NUM", "chr1 "), ("_NUM2STRAND", 2), ("_NUM2CHR", 0)]
        for name, key in table:
            with self.subTest(table=name, key=key):
                with self.assertRaises(KeyError) as caught:
                    getattr(brisden, name)[key]
                self.assertEqual(caught.exception.args, (key,))

    def test_pattern_texts_without_flags(self):
        for name, text in PATTERNS:
            with self.subTest(name):
                pattern = getattr(brisden, name)
                self.assertIs(type(pattern), type(re.compile("")))
                self.assertEqual(pattern.pattern, text)
                self.assertEqual(pattern.flags, re.compile(text).flags)

    def test_pattern_edge_cases(self):
        table = [
            # not anchored to the start of a key
            ("GENE_ID_REG", "search", 'xgene_id "A"; gene_id "B";', "A"),
            ("GENE_ID_REG", "search", 'gene_id G1; transcript_id "T1";', None),
            # an unclosed value runs on to the next double quote
            ("GENE_ID_REG", "search", 'gene_id "G1; transcript_id "T1";', "G1; transcript_id "),
            ("TRANSCRIPT_ID_REG", "search", 'gene_id "G1"; transcript_id "G1.4";', "G1.4"),
            ("EXON_NUMBER_REG", "search", 'exon_number "12"; exon_number "3";', "12"),
            ("SAMPLE_REG", "match", "sampleA.7.1", "sampleA"),
            ("SAMPLE_REG", "match", "sampleA.7.1.3", "sampleA.7"),
            ("SAMPLE_REG", "match", "sampleA.7.1_x", "sampleA"),
            ("SAMPLE_REG", "match", "sampleA.7", None),
            ("SAMPLE_REG", "match", "\nsampleA.7.1", None),
        ]
        for name, method, text, expected in table:
            with self.subTest(pattern=name, text=text):
                found = getattr(getattr(brisden, name), method)(text)
                self.assertEqual(found and found.group(1), expected)


class ImportTest(unittest.TestCase):
    """Import-time and process-wide behaviour, each in a fresh interpreter."""

    def test_import_issues_no_warning(self):
        result = run_python("import quorvel.brisden", args=("-W", "error"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_import_after_deleting_the_entry(self):
        found = run_json(self, """
            import importlib, json, sys
            first = importlib.import_module("quorvel.brisden")
            table, test_dict = first._CHR2NUM, first.__test__
            first._CHR2NUM = "rebound"
            del sys.modules["quorvel.brisden"]
            second = importlib.import_module("quorvel.brisden")
            print(json.dumps({"same": second is first, "rebound": second._CHR2NUM == "rebound",
                              "table": second._CHR2NUM is table,
                              "test_dict": second.__test__ is test_dict}))
            """)
        if MULTI_PHASE:
            self.assertEqual(found, {"same": True, "rebound": True, "table": False,
                                     "test_dict": True})
        else:  # a fresh module filled from the namespace kept after the first import
            self.assertEqual(found, {"same": False, "rebound": False, "table": True,
                                     "test_dict": True})

    def test_library_loaded_under_its_short_name(self):
        # a name the import system has not seen makes it load the library again
        found = run_json(self, """
            import importlib.util, json
            import quorvel.brisden as module
            spec = importlib.util.spec_from_file_location("brisden", %r)
            other = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(other)
            module._NUM2STRAND = {0: "minus"}
            print(json.dumps({"same": other is module,
                              "str": str(module.Exon(%r)).split("\\t")[0]}))
            """ % (built_module_path(), gtf_line(attributes=SAMPLED)))
        self.assertEqual(found, {"same": True, "str": "chr2:1500-1620(minus)"})

    def test_code_follows_the_module_a_new_import_gives(self):
        found = run_json(self, """
            import importlib, json, sys
            LINE = %r
            first = importlib.import_module("quorvel.brisden")
            exon = first.Exon(LINE)
            seen = []
            for n in range(2):
                del sys.modules["quorvel.brisden"]
                module = importlib.import_module("quorvel.brisden")
                module._NUM2CHR = {2: "new%%d" %% n}
                seen.append(str(exon).split("\\t")[0])
            t = module.Transcript()
            t += module.Exon(LINE)
            # seen only where the import gave back the same module object
            first.get_transcr_from_gtf = lambda name: ([], 0)
            module._NUM2CHR = {2: "two"}
            module._NUM2STRAND = {0: "minus"}
            module.get_transcr_from_gtf = lambda name: ([t], 1)
            module = importlib.reload(module)
            print(json.dumps({"seen": seen, "str": str(exon).split("\\t")[0],
                              "strand": t.get_strand(),
                              "row": module.get_transc_counts_from_gtf("unread")[0][:6],
                              "same": module is first}))
            """ % gtf_line(attributes=SAMPLED))
        self.assertEqual(found, {"seen": ["new0:1500-1620(-)", "new1:1500-1620(-)"],
                                 "str": "two:1500-1620(minus)", "strand": "minus",
                                 "row": ["two", 1500, 1620, "liver.1.4", 1, "minus"],
                                 "same": MULTI_PHASE})

    def test_module_once_a_sub_interpreter_has_ended(self):
        lines = gtf_line(feature="transcript", attributes='transcript_id "liver.1.4";')
        lines += gtf_line(attributes=SAMPLED)
        changed = "ImportError: " + INTERPRETER_CHANGE
        exon_text = "chr2:1500-1620(-)\tG1\tliver.1.4\t2"
        # 3.6 gives a new module object for a new import, and the code follows it
        working = {"none": [], "exon": exon_text, "count": [["liver.1.4", 1]],
                   "again": MULTI_PHASE, "follows": "chr2:1500-1620(minus)"}
        table = [  # (who imports first, expected in the sub-interpreter, in the main one)
            ("main", exon_text if not MULTI_PHASE else changed, working),
            # the sub-interpreter empties the namespace of its module when it ends
            ("sub", exon_text, working if not MULTI_PHASE else changed),
            ("sub, then main while it runs", exon_text, working if not MULTI_PHASE else changed),
        ]
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "one.gtf")
        with open(path, "w") as stream:
            stream.write(lines)
        for first, in_sub, in_main in table:
            with self.subTest(first=first):
                result = run_python(SUBINTERPRETER_RUNNER + textwrap.dedent("""
                    import importlib, json, os, sys, threading
                    LINE, PATH, OWN_NAMES, FIRST = %r, %r, %r, %r

                    def outcome(use):
                        try:
                            import quorvel.brisden as module
                        except ImportError as error:
                            return "ImportError: " + str(error)
                        return use(module)

                    def use(module):
                        del sys.modules["quorvel.brisden"]
                        again = importlib.import_module("quorvel.brisden")
                        found = {"none": [name for name in OWN_NAMES
                                          if getattr(module, name, 0) is None],
                                 "exon": str(module.Exon(LINE)),
                                 "count": [[row[3], row[6]]
                                           for row in module.get_transc_counts_from_gtf(PATH)],
                                 "again": again is module}
                        again._NUM2STRAND = {0: "minus"}
                        found["follows"] = str(module.Exon(LINE)).split("\\t")[0]
                        return found

                    # The sub-interpreter runs in this thread; another thread
                    # of the main interpreter imports while it waits.
                    to_main, from_sub = os.pipe()
                    to_sub, from_main = os.pipe()

                    def import_meanwhile():
                        os.read(to_main, 1)
                        try:
                            outcome(lambda module: None)
                        finally:
                            os.write(from_main, b"-")

                    run = subinterpreter_runner()
                    if run is None:
                        print(json.dumps("unavailable"))
                        sys.exit()
                    if FIRST == "main":
                        import quorvel.brisden
                    meanwhile = threading.Thread(target=import_meanwhile)
                    if FIRST.endswith("while it runs"):
                        meanwhile.start()
                    run('''if True:
                        import json, os
                        try:
                            import quorvel.brisden as module
                        except ImportError as error:
                            found = "ImportError: " + str(error)
                        else:
                            if %%r:
                                os.write(%%d, b"-")
                                os.read(%%d, 1)
                            found = str(module.Exon(%%r))
                        print(json.dumps(found), flush=True)
                        ''' %% (meanwhile.is_alive(), from_sub, to_sub, LINE))
                    if meanwhile.is_alive():
                        meanwhile.join()
                    print(json.dumps(outcome(use)))
                    """ % (gtf_line(attributes=SAMPLED), path, OWN_NAMES, first)))
                self.assertEqual(result.returncode, 0, result.stderr)
                outputs = [json.loads(line) for line in result.stdout.splitlines()]
                if outputs == ["unavailable"]:
                    self.skipTest("no way to start a sub-interpreter")
                self.assertEqual(outputs, [in_sub, in_main])

    def test_reload_changes_nothing(self):
        found = run_json(self, """
            import importlib, json
            module = importlib.import_module("quorvel.brisden")
            module._CHR2NUM = "rebound"
            before = dict(vars(module))
            reloaded = importlib.reload(module)
            print(json.dumps({"same": reloaded is module,
                              "changed": [name for name in %r if vars(module)[name] is not before[name]],
                              "names": sorted(vars(module)) == sorted(before)}))
            """ % OWN_NAMES)
        self.assertEqual(found, {"same": True, "changed": [], "names": True})

    def test_import_in_a_sub_interpreter(self):
        result = run_python(SUBINTERPRETER_RUNNER + textwrap.dedent('''
            import quorvel.brisden

            run = subinterpreter_runner()
            if run is None:
                print("unavailable")
            else:
                run("""if True:
                    try:
                        import quorvel.brisden
                    except ImportError as error:
                        print("ImportError: %s" % error, flush=True)
                    else:
                        print("imported", flush=True)
                    """)
            '''))
        self.assertEqual(result.returncode, 0, result.stderr)
        if result.stdout == "unavailable\n":
            self.skipTest("no way to start a sub-interpreter")
        if MULTI_PHASE:
            self.assertEqual(result.stdout, "ImportError: %s\n" % INTERPRETER_CHANGE)
        else:  # this build leaves sub-interpreters to the interpreter
            self.assertEqual(result.stdout, "imported\n")

    def test_initialised_as_main_program(self):
        quorvel_dir = os.path.join(ROOT, "quorvel")  # "../tests/all_chim.gtf" from here
        flagged = run_python(textwrap.dedent("""
            import ctypes, sys
            library = ctypes.CDLL(%r)
            flag = ctypes.c_int.in_dll(library, "module_is_main_quorvel__brisden")
            initially, flag.value = flag.value, 1
            import quorvel.brisden as module
            print("--- %%s %%s %%s" %% (initially, module.__name__,
                                       sys.modules.get("quorvel.brisden") is module))
            """ % built_module_path()), cwd=quorvel_dir)
        self.assertEqual(flagged.returncode, 0, flagged.stderr)
        during_import, _, summary = flagged.stdout.rpartition("--- ")
        self.assertEqual(summary, "0 __main__ True\n")

        called = run_python("import quorvel.brisden as m; m.tests()", cwd=quorvel_dir)
        self.assertEqual(called.returncode, 0, called.stderr)
        self.assertEqual(during_import, called.stdout)
        self.assertEqual(len(during_import.splitlines()), 11)


class PackageCopyTest(unittest.TestCase):
    """A copy of the package beside a submodule `quorvel/re.py`."""

    def package_with_re(self, re_source):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        package = os.path.join(folder, "quorvel")
        os.mkdir(package)
        shutil.copy(os.path.join(ROOT, "quorvel", "__init__.py"), package)
        shutil.copy(built_module_path(), package)
        with open(os.path.join(package, "re.py"), "w") as stream:
            stream.write(textwrap.dedent(re_source))
        return folder

    def run_in(self, folder, code):
        return run_json(self, code, cwd=folder, env={"PYTHONPATH": folder})

    def test_submodule_re_is_bound_and_compiles_the_patterns(self):
        folder = self.package_with_re("""
            import re as real_re
            made = []

            def compile(pattern):
                made.append(pattern)
                return real_re.compile(pattern)
            """)
        found = self.run_in(folder, """
            import json, sys
            import quorvel.brisden as module
            import quorvel.re
            print(json.dumps({"re": module.re is quorvel.re, "sys": module.sys is sys,
                              "made": quorvel.re.made,
                              "patterns": [module.GENE_ID_REG.pattern, module.SAMPLE_REG.pattern]}))
            """)
        self.assertEqual(found, {"re": True, "sys": True, "made": [text for _, text in PATTERNS],
                                 "patterns": [PATTERNS[0][1], PATTERNS[3][1]]})

    def test_failing_compile_fails_the_import(self):
        folder = self.package_with_re("""
            def compile(pattern):
                raise ValueError("refused " + pattern)
            """)
        found = self.run_in(folder, """
            import importlib, json, sys, traceback

            def attempt():
                try:
                    importlib.import_module("quorvel.brisden")
                except ValueError as error:
                    entries = [(entry[2], entry[1]) for entry in traceback.extract_tb(error.__traceback__)
                               if entry[0] == "quorvel/brisden"]
                    return [str(error), entries]
                return "imported"

            first = attempt()
            left = sys.modules.get("quorvel.brisden")
            left = left and sorted(set(vars(left)) & {"re", "GENE_ID_REG", "__test__"})
            sys.modules.pop("quorvel.brisden", None)
            print(json.dumps({"first": first, "left": left, "again": attempt()}))
            """)
        failure = ['refused gene_id "(.*?)"', [["init quorvel.brisden", 9]]]
        # Running again fails the same way: the failed module did not stay initialised.
        self.assertEqual(found["again"], failure)
        self.assertEqual(found["first"], failure)
        if MULTI_PHASE:
            self.assertIsNone(found["left"])
        else:  # the entry made during initialisation stays, partly filled
            self.assertEqual(found["left"], ["re"])


if __name__ == "__main__":
    unittest.main()
