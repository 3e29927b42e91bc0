#!/usr/bin/env python3
"""Tests of the bound converter bin/qelconv, run the way the front end runs
it: in a scratch start folder, with options.cfg, reading the report from
results.txt.  Every page written must pass `tidy -e -q` and every link
between the pages must resolve.

    qelconv_test.py BIN_DIR [DATA_DIR]

DATA_DIR holds the real GEDCOM files fetched by scripts/setup.sh
(sample.ged, royal.ged); their cases are skipped when it does not.
"""
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

BIN = None
DATA = None
TIDY = shutil.which("tidy")

ALL_FACTS = ["-1BIRT", "-1DEAT", "-1MARR", "-N", "-1BAPL", "-1ENDL", "-1SLGC",
             "-ABIRT", "-ADEAT", "-AMARR", "-ABAPL", "-AENDL", "-ASLGC",
             "-D", "-DBIRT", "-DDEAT", "-DMARR", "-DBAPL", "-DENDL", "-DSLGC"]


def gedcom(body, char="UTF-8", head=True, trailer=True):
    """A GEDCOM file as bytes: header naming the character set, the body
    lines (bytes or text, LF separated), trailer."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    text = b""
    if head:
        text += b"0 HEAD\n1 SOUR TEST\n1 GEDC\n2 VERS 5.5\n2 FORM LINEAGE-LINKED\n"
        if char:
            text += b"1 CHAR " + char.encode() + b"\n"
    text += body.strip(b"\n") + b"\n"
    if trailer:
        text += b"0 TRLR\n"
    return text


FAMILY = """
0 @I1@ INDI
1 NAME Karl /Berg/
1 SEX M
1 BIRT
2 DATE 3 MAR 1901
2 PLAC Ystad
1 DEAT
2 DATE 1970
1 RIN 11
1 NOTE Karl kept the mill
2 CONC  at Ystad.
2 CONT Second line.
1 SOUR @S1@
1 FAMC @F1@
0 @I2@ INDI
1 NAME Olof /Berg/
1 SEX M
1 BIRT
2 DATE 1870
1 BAPL
2 DATE 1890
1 RIN 12
1 NOTE @N1@
1 FAMS @F1@
1 FAMC @F2@
0 @I3@ INDI
1 NAME Eva /Lund/
1 SEX F
1 BIRT
2 DATE 1875
1 FAMS @F1@
1 BIRT
2 DATE 1999
0 @I4@ INDI
1 NAME Nils /Berg/
1 SEX M
1 BIRT
2 DATE 1840
1 FAMS @F2@
0 @I5@ INDI
1 NAME Anna /Berg/
1 SEX F
1 BIRT
2 DATE 1960
1 RIN 15
1 FAMC @F3@
0 @I6@ INDI
1 NAME Ida /Holm/
1 SEX F
1 FAMS @F3@
0 @F1@ FAM
1 HUSB @I2@
1 WIFE @I3@
1 MARR
2 DATE 12 JUN 1898
2 PLAC Lund
1 CHIL @I1@
0 @F2@ FAM
1 HUSB @I4@
1 CHIL @I2@
0 @F3@ FAM
1 HUSB @I1@
1 WIFE @I6@
1 CHIL @I5@
0 @N1@ NOTE Olof moved
1 CONC  to Lund & back.
0 @S1@ SOUR
1 TITL Parish book of Ystad
"""


class PageChecker(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids = set()
        self.links = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name == "id":
                self.ids.add(value)
            if name == "href":
                self.links.append(value)


def site_problems(out):
    """tidy's messages (errors and warnings) and links that do not resolve,
    for every page in out."""
    problems = []
    pages = {}
    for name in sorted(os.listdir(out)):
        if not name.endswith(".html"):
            continue
        path = os.path.join(out, name)
        checker = PageChecker()
        with open(path, encoding="utf-8") as f:
            checker.feed(f.read())
        pages[name] = checker
        if TIDY:
            r = subprocess.run([TIDY, "-e", "-q", path], capture_output=True, text=True)
            errors = [l for l in r.stderr.splitlines() if "Error:" in l]
            if r.returncode != 0 or errors:
                problems.append(f"{name}: tidy: {errors or r.stderr[:300]}")
    for name, checker in pages.items():
        for link in checker.links:
            if re.match(r"^[a-z]+:", link):
                continue
            target, _, anchor = link.partition("#")
            target = urllib.parse.unquote(target) or name
            if not os.path.exists(os.path.join(out, target)):
                problems.append(f"{name}: link to missing {link}")
            elif anchor and target.endswith(".html") and anchor not in pages[target].ids:
                problems.append(f"{name}: link to missing anchor {link}")
    return problems


class Run:
    """One run of the converter in a scratch start folder."""

    def __init__(self, folder, status, report):
        self.folder = folder
        self.out = os.path.join(folder, "out")
        self.status = status
        self.report = report

    def page(self, name):
        with open(os.path.join(self.out, name), encoding="utf-8") as f:
            return f.read()

    def section(self, page_and_id):
        """The text of one chart: the section with that id."""
        page, _, ident = page_and_id.partition("#")
        text = self.page(page)
        start = text.index('<section class="chart" id="%s">' % ident)
        return text[start:text.index("</section>", start)]

    def pages(self):
        return sorted(n for n in os.listdir(self.out) if n.endswith(".html"))

    def gendex(self):
        return self.page("GENDEX.txt").splitlines()


class ConverterTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qelconv_test_")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def convert(self, ged_bytes, options=(), args=None, ged_name="family.ged"):
        """Runs qelconv @options.cfg (or with args) and returns the Run."""
        folder = tempfile.mkdtemp(dir=self.folder)
        ged = os.path.join(folder, ged_name)
        if ged_bytes is not None:
            with open(ged, "wb") as f:
                f.write(ged_bytes)
        if args is None:
            lines = list(options) + [f'"{ged}"', '-O"out"', "-R", "-Q"]
            with open(os.path.join(folder, "options.cfg"), "w", newline="") as f:
                f.write("".join(l + "\r\n" for l in lines))
            args = ["@options.cfg"]
        else:
            args = [a.replace("GED", ged) for a in args]
        r = subprocess.run([os.path.join(BIN, "qelconv")] + args, cwd=folder,
                           capture_output=True, timeout=120)
        self.assertNotIn(b"runtime error", r.stderr)
        self.assertNotIn(b"Sanitizer", r.stderr)
        with open(os.path.join(folder, "results.txt"), encoding="utf-8") as f:
            report = f.read()
        self.assertFalse(os.path.exists(os.path.join(folder, "_prog_.~")))
        return Run(folder, r.returncode, report)

    def assert_site_clean(self, run):
        self.assertEqual(site_problems(run.out), [])

    # -- character sets and line ends --------------------------------------

    def test_character_sets_and_line_ends(self):
        ansel_names = (b"0 @I1@ INDI\n1 NAME Ren\xe2e /M\xe8uller/\n"
                       b"0 @I2@ INDI\n1 NAME Anton\xe2in /Dvo\xe9r\xe2ak/\n"
                       b"0 @I3@ INDI\n1 NAME Anders /\xeaAngstr\xe8om/\n"
                       b"0 @I4@ INDI\n1 NAME \xa1ukasz /\xf0Stef\xb2/\n"
                       b"0 @I5@ INDI\n1 NAME Nguy\xe3\xe2e /Thi/\n")
        ansel_expect = ["René /Müller/", "Antonín /Dvořák/", "Anders /Ångström/",
                        "Łukasz /Ştefø/",
                        # two diacritics on one letter stay decomposed, in order
                        "Nguye\u0302\u0301 /Thi/"]
        cp1252 = b"0 @I1@ INDI\n1 NAME Ren\xe9e /M\xfcller/\n0 @I2@ INDI\n1 NAME Fran\xe7ois /\x93Quote\x94/\n"
        utf8 = "0 @I1@ INDI\n1 NAME Renée /Müller/\n0 @I2@ INDI\n1 NAME Zoë /Øster/\n".encode()
        cases = [
            ("ANSEL", gedcom(ansel_names, "ANSEL"), ansel_expect),
            ("ANSI", gedcom(cp1252, "ANSI"), ["Renée /Müller/", "François /\u201cQuote\u201d/"]),
            ("UTF-8", gedcom(utf8, "UTF-8"), ["Renée /Müller/", "Zoë /Øster/"]),
            ("UTF-8 with BOM, no CHAR", b"\xef\xbb\xbf" + gedcom(utf8, None), ["Renée /Müller/"]),
            ("ASCII", gedcom(b"0 @I1@ INDI\n1 NAME Plain /Name/\n", "ASCII"), ["Plain /Name/"]),
            ("stray byte in UTF-8", gedcom(b"0 @I1@ INDI\n1 NAME Ren\xe9e /Bad/\n", "UTF-8"), ["Renée /Bad/"]),
            ("control bytes dropped", gedcom(b"0 @I1@ INDI\n1 NAME A\x00B\x07C /D<i>/\n", "UTF-8"), ["ABC /D<i>/"]),
        ]
        for title, data, names in cases:
            for ending in (b"\n", b"\r\n", b"\r"):
                with self.subTest(title, ending=ending):
                    run = self.convert(data.replace(b"\n", ending), ["-X", "-C"])
                    self.assertEqual(run.status, 0, run.report)
                    gendex_names = [line.split("|")[2] for line in run.gendex()]
                    for name in names:
                        self.assertIn(name, gendex_names)
                    self.assertIn("Individuals: %d" % len(re.findall(rb"INDI", data)), run.report)
                    self.assert_site_clean(run)

    # -- options ------------------------------------------------------------

    def test_options(self):
        data = gedcom(FAMILY)
        cases = [
            # title, options, page, must contain, must not contain
            ("principal by RIN, four generations", ["-I15", "-G4", "-1BIRT", "-ABIRT"], "map.html",
             ["the ancestors of Anna Berg"], []),
            ("principal facts only for the principal", ["-I11", "-1BIRT", "-1MARR"], "chart1.html#c1",
             ["b. 3 MAR 1901, Ystad"], ["b. 1870"]),
            ("other ancestors' facts", ["-I11", "-ABIRT", "-AMARR", "-ADEAT"], "chart1.html#c1",
             ["b. 1870", "b. 1875", "m. 12 JUN 1898, Lund"], ["b. 3 MAR 1901", "1999"]),
            ("LDS facts", ["-I11", "-ABAPL", "-AENDL", "-ASLGC"], "chart1.html", ["LDS bapt. 1890"], []),
            ("notes with CONT and CONC", ["-I11", "-N"], "chart1.html",
             ["Karl kept the mill at Ystad.<br>Second line."], []),
            ("no notes without -N", ["-I11"], "chart1.html", [], ["kept the mill"]),
            ("sources cited", ["-I11", "-N"], "chart1.html#c1", ["<li>Parish book of Ystad</li>"], []),
            ("referenced note record", ["-I12", "-N"], "chart1.html#c1", ["Olof moved to Lund &amp; back."], []),
            ("descendants", ["-I11", "-D", "-DBIRT"], "chart1.html",
             ["Descendants", "Anna Berg", "b. 1960"], []),
            ("footnote and button", ['-T"Family of Berg"', '-B"Home":https://example.org/'], "map.html",
             ["Family of Berg", '<a class="button" href="https://example.org/">Home</a>'], []),
            ("bars site map", ["-MB"], "map.html", ['class="bar"'], []),
            ("names site map", ["-M"], "map.html", ["<p style="], ['class="bar"']),
            ("large font", ["-F2"], "qelconv.css", ["font-size: large"], []),
            ("small font", ["-F1"], "qelconv.css", ["font-size: small"], []),
            ("living people hidden", ["-L1950", "-I15", "-1BIRT", "-X"], "chart1.html",
             ["Living"], ["Anna", "1960"]),
            ("living people hidden in the map", ["-L1950", "-I15", "-MB"], "map.html",
             ["Living", "Karl Berg"], ["Anna", "1960"]),
            ("two generations stop the chart", ["-I15", "-G2"], "chart1.html#c1",
             ["Karl Berg", "Ancestors &rarr;"], ["Olof Berg</span>"]),
            ("surname and time line indexes", ["-S", "-Y", "-C"], "surnames.html",
             ["Berg</a></td><td>4", "Lund</a></td><td>1"], []),
        ]
        for title, options, page, present, absent in cases:
            with self.subTest(title):
                run = self.convert(data, options)
                self.assertEqual(run.status, 0, run.report)
                text = run.section(page) if "#" in page else run.page(page)
                for p in present:
                    self.assertIn(p, text)
                for a in absent:
                    self.assertNotIn(a, text)
                self.assert_site_clean(run)
                if "-X" in options and "-L1950" in options:
                    self.assertNotIn("Anna", run.page("GENDEX.txt"))

    def test_pages_and_chart_counts(self):
        data = gedcom(FAMILY)
        run = self.convert(data, ["-I15", "-G2", "-K1", "-C", "-P2"])
        # Anna's chart, continued at Karl's, continued at Olof's: one a page.
        self.assertEqual([p for p in run.pages() if p.startswith("chart")],
                         ["chart1.html", "chart2.html", "chart3.html"])
        self.assertEqual([p for p in run.pages() if p.startswith("names")],
                         ["names1.html", "names2.html", "names3.html"])
        self.assertIn("Pages written: 7", run.report)
        self.assert_site_clean(run)

    def test_command_line_matches_options_file(self):
        data = gedcom(FAMILY)
        options = ["-I15", "-G3", "-ABIRT", "-C", "-X", "-F2", '-T"Note"']
        by_file = self.convert(data, options)
        # The runtime takes a leading -F for itself; the converter gets it back.
        by_args = self.convert(data, args=["-F2", "-I15", "-G3", "-ABIRT", "-C", "-X", "-TNote", "-Oout", "GED"])
        self.assertEqual(by_args.status, 0, by_args.report)
        # A bare -F takes the next argument with it, even the file name.
        bare = self.convert(data, args=["-F", "GED", "-I15", "-G3", "-ABIRT", "-C", "-X", "-TNote", "-Oout"])
        self.assertEqual(bare.status, 0, bare.report)
        for run in (by_args, bare):
            self.assertEqual(by_file.pages(), run.pages())
            for page in by_file.pages():
                self.assertEqual(by_file.page(page), run.page(page), page)
        self.assertEqual(by_file.page("qelconv.css"), by_args.page("qelconv.css"))
        self.assertIn("font-size: medium", bare.page("qelconv.css"))

    # -- bad input ----------------------------------------------------------

    def test_malformed_files_warn_and_convert(self):
        cases = [
            ("bad levels", gedcom("0 @I1@ INDI\n1 NAME A /B/\n3 DATE 1900\nx NAME C\n"), "level 3 follows level 1"),
            ("dangling references", gedcom("0 @I1@ INDI\n1 NAME A /B/\n1 FAMC @F9@\n0 @F1@ FAM\n1 CHIL @I7@\n"),
             "parent family @F9@ that does not exist"),
            ("own ancestor", gedcom("0 @I1@ INDI\n1 NAME Loop /One/\n1 FAMC @F1@\n1 FAMS @F2@\n"
                                    "0 @I2@ INDI\n1 NAME Loop /Two/\n1 FAMC @F2@\n1 FAMS @F1@\n"
                                    "0 @F1@ FAM\n1 HUSB @I2@\n1 CHIL @I1@\n0 @F2@ FAM\n1 HUSB @I1@\n1 CHIL @I2@\n"),
             "is their own ancestor"),
            ("missing header", gedcom("0 @I1@ INDI\n1 NAME A /B/\n", head=False), "no GEDCOM header"),
            ("binary garbage", bytes(range(256)) * 40 + b"\n\x00\x01\xff\xfe 1 2\n", "the line was skipped"),
            ("empty file", b"", "no GEDCOM header"),
        ]
        for title, data, warning in cases:
            with self.subTest(title):
                run = self.convert(data, ["-C", "-S", "-Y", "-X", "-D", "-G6"] + ALL_FACTS)
                self.assertEqual(run.status, 0, run.report)
                self.assertIn(warning, run.report)
                self.assertRegex(run.report, r"Warnings: [1-9]")
                self.assertTrue(os.path.exists(os.path.join(run.out, "map.html")))
                self.assert_site_clean(run)

    def test_missing_input_and_unwritable_output(self):
        run = self.convert(None, ["-C"])
        self.assertNotEqual(run.status, 0)
        self.assertIn("cannot be found", run.report)
        blocker = os.path.join(self.folder, "file")
        open(blocker, "w").close()
        run = self.convert(gedcom(FAMILY), args=["GED", "-O" + blocker + "/out"])
        self.assertNotEqual(run.status, 0)
        self.assertIn("cannot be created", run.report)

    # -- progress and cancel ------------------------------------------------

    def test_progress_and_cancel(self):
        folder = tempfile.mkdtemp(dir=self.folder)
        ged = os.path.join(folder, "big.ged")
        generator = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                 "converter", "tools", "gedcom_gen.awk")
        with open(ged, "wb") as f:
            subprocess.run(["awk", "-v", "people=30000", "-f", generator], stdout=f, check=True)
        with open(os.path.join(folder, "options.cfg"), "w") as f:
            f.write(f'"{ged}"\r\n-O"out"\r\n-C\r\n-X\r\n-G6\r\n-ABIRT\r\n')
        # A quit file left from an earlier run does not stop this one.
        open(os.path.join(folder, "_quit_.~"), "w").close()
        proc = subprocess.Popen([os.path.join(BIN, "qelconv"), "@options.cfg"], cwd=folder)
        progress = os.path.join(folder, "_prog_.~")
        deadline = time.time() + 60
        seen = None
        while time.time() < deadline and proc.poll() is None:
            if os.path.exists(progress):
                with open(progress, "rb") as f:
                    line = f.read()
                if line:
                    seen = line
                    if re.match(rb"Writing pedigree charts%[0-9]{2}\r\n$", line):
                        break
            time.sleep(0.02)
        self.assertIsNotNone(seen)
        self.assertRegex(seen, rb"^[A-Za-z ]+%[0-9]{2}\r\n$")
        asked = time.time()
        open(os.path.join(folder, "_quit_.~"), "w").close()
        proc.wait(timeout=30)
        stopped = time.time() - asked
        self.assertLess(stopped, 1.0 * LOAD_FACTOR)
        self.assertEqual(proc.returncode, 1)
        with open(os.path.join(folder, "results.txt")) as f:
            self.assertIn("Conversion cancelled.", f.read())
        out = os.path.join(folder, "out")
        self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])

    # -- real files ---------------------------------------------------------

    def test_real_files(self):
        cases = [
            ("sample.ged", 42, 15, "UTF-8", ["Löderup, Malmöhus Län, Sweden", "Rønne, Bornholm, Denmark"]),
            ("royal.ged", 93, 0, "ANSEL", ["Victoria"]),
        ]
        for name, people, families, charset, texts in cases:
            path = os.path.join(DATA or "", name)
            if not DATA or not os.path.exists(path):
                print(f"skipped: {name} not present (scripts/setup.sh fetches it)")
                continue
            with self.subTest(name):
                with open(path, "rb") as f:
                    data = f.read()
                run = self.convert(data, ALL_FACTS + ["-C", "-S", "-Y", "-X", "-MB", "-G5", "-K4", "-P20"])
                self.assertEqual(run.status, 0, run.report)
                self.assertIn(f"Individuals: {people}\n", run.report)
                if families:
                    self.assertIn(f"Families: {families}\n", run.report)
                self.assertIn(f"Character set: {charset}", run.report)
                everything = "".join(run.page(p) for p in run.pages())
                for text in texts:
                    self.assertIn(text, everything)
                self.assertEqual(len(run.gendex()), people)
                self.assert_site_clean(run)


LOAD_FACTOR = 1.0

if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv[1])
    DATA = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    # On a machine shared by many builds, a second of ours is longer.
    LOAD_FACTOR = min(3.0, max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1)))
    unittest.main(argv=[sys.argv[0], "-v"])
