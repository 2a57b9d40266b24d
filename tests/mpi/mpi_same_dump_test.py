"""Wispmark-mpi against Wispmark: the same Wispmark.txt, byte for byte, and the same count
line, for 1 to 4 processes, several thread counts per process, every regime, both dump forms
(even and odd MasterBufferSize) and tiny to large fills. Lines stay short enough that no fill
of either program stops on a too-long line, the one result that depends on where fills fall.
Every compressed form gives Wispmark's dump too, its units shared out among the processes; a form
that Wispmark-mpi could not share out would be refused before the dump is touched."""
import bz2
import gzip
import itertools
import lzma
import os
import shutil
import subprocess
import unittest

import mpi_harness as h

# (what, string arguments before the file): every regime, a string with a line feed whose
# occurrences run across lines, a fuzzy bound that lets many lines through.
SEARCHES = [
    ("exact", ["ab"]),
    ("exact across lines", ["b\na"]),
    ("exact with a carriage return", ["c\r\na"]),
    ("wildcards", ["*a^b*"]),
    ("wildcards whole line", ["a@c"]),
    ("fuzzy", ["2", "abca"]),
]
# MasterBufferSize in KB: tiny fills (many fills, many carries), odd for the bare dump form.
BUFFERS = [1, 2, 3, 64]
THREADS = [1, 2, 3]


class SameDump(unittest.TestCase):
    def setUp(self):
        self.folders = h.Folders()

    def tearDown(self):
        self.folders.close()

    def compare(self, text, search, buffer, ranks, threads, suffix=""):
        """Wispmark once, then Wispmark-mpi for each process count in `ranks`, on the bytes
        `text` in a file named text.txt + suffix."""
        path = self.folders.fixture("text.txt" + suffix, text)
        arguments = search + [path, str(buffer)]
        single = h.run_wispmark(self.folders.fresh(), arguments, threads)
        self.assertEqual(single.code, 0, single.console)
        for count in ranks:
            many = h.run_mpi(self.folders.fresh(), count, arguments, threads)
            what = "%r buffer %d, %d processes x %d threads, %d bytes" % (search, buffer, count, threads, len(text))
            self.assertEqual(many.code, 0, what + "\n" + many.console.decode(errors="replace") +
                             many.errors.decode(errors="replace"))
            self.assertEqual(many.count_line(), single.count_line(), what)
            self.assertEqual(many.dump, single.dump, what)
            self.assertEqual(h.leftovers(many.folder), [], what)

    def test_random_fixtures(self):
        # Each fixture goes through every search; processes, threads and buffers rotate so that
        # every pairing comes up over the fixtures.
        combinations = itertools.cycle(itertools.product(range(1, 5), THREADS))
        for seed, (lines, longest, buffer) in enumerate([(3000, 28, 1), (2500, 28, 3), (4000, 60, 2), (9000, 60, 64)]):
            text = h.random_text(seed, lines, longest)
            for _, search in SEARCHES:
                ranks, threads = next(combinations)
                with self.subTest(seed=seed, search=search):
                    self.compare(text, search, buffer, [ranks], threads)

    def test_many_fills_per_range(self):
        # About 150 KB: each of 4 ranges holds dozens of 1 KB fills and their carries.
        text = h.random_text(11, 12000, 24, unterminated=True)
        self.compare(text, ["ab"], 1, [2, 4], 3)
        self.compare(text, ["*b^c*"], 1, [4], 2)


class Edges(unittest.TestCase):
    def setUp(self):
        self.folders = h.Folders()

    def tearDown(self):
        self.folders.close()

    compare = SameDump.compare

    def test_small_files(self):
        # Ranges smaller than one fill, files shorter than the number of processes, an empty file,
        # a file of one unterminated line, lines that end exactly on a nominal range start.
        cases = [
            ("empty", b""),
            ("one line", b"abc\n"),
            ("two lines", b"ab\r\nxab\n"),
            ("one unterminated line", b"xxabxx"),
            ("only line feeds", b"\n\n\n\n\n"),
            ("three lines of four bytes", b"ab1\nab2\nab3\n"),
            ("a line across three ranges", b"ab\n" + b"x" * 40 + b"ab\nab"),
        ]
        counts = itertools.cycle([[2], [3], [4]])
        for (name, text), (_, search) in itertools.product(cases, SEARCHES):
            with self.subTest(name=name, search=search):
                self.compare(text, search, 64, next(counts) if text else [2, 3, 4], 2)

    def test_string_with_a_line_feed_across_ranges(self):
        # Occurrences that start in the last line of one range and end in the next: every range
        # start falls inside one of them for some process count.
        text = b"".join(b"%dab\nab\nab\n" % k for k in range(60))
        for search in (["b\nab\na"], ["ab\nab\nab"], ["\n1"]):
            with self.subTest(search=search):
                self.compare(text, search, 1, [2, 3, 4], 2)


REFUSED, SAME_DUMP = "refused", "same dump"


compressed = h.compressed


def in_pieces(command, text, pieces):
    """The text cut at line ends into about `pieces` parts, each compressed alone, concatenated:
    many gzip members, bzip2 streams or zstd frames, as a tool that compresses in parallel makes."""
    lines = text.splitlines(keepends=True)
    step = max(1, len(lines) // pieces)
    return b"".join(compressed(command, b"".join(lines[k:k + step])) for k in range(0, len(lines), step))


def zstd_decoded(data):
    return subprocess.run(["zstd", "-dcq"], input=data, stdout=subprocess.PIPE, check=True).stdout


# (form, suffix, maker of the compressed bytes, independent decoder, what Wispmark-mpi does with
# it). A row turns from REFUSED to SAME_DUMP when Wispmark-mpi shares out that form.
COMPRESSED_FORMS = [
    ("gzip, one member", ".gz", lambda t: compressed(["gzip", "-c", "-n"], t), gzip.decompress, SAME_DUMP),
    ("gzip, many members", ".gz", lambda t: in_pieces(["gzip", "-c", "-n"], t, 7), gzip.decompress, SAME_DUMP),
    ("bzip2, one stream of many blocks", ".bz2", lambda t: compressed(["bzip2", "-c", "-1"], t), bz2.decompress,
     SAME_DUMP),
    ("bzip2, many streams", ".bz2", lambda t: in_pieces(["bzip2", "-c", "-1"], t, 5), bz2.decompress, SAME_DUMP),
    ("xz, many blocks", ".xz", lambda t: compressed(["xz", "-c", "-T0", "--block-size=65536"], t), lzma.decompress,
     SAME_DUMP),
    ("zstd, one frame", ".zst", lambda t: compressed(["zstd", "-c", "-q"], t), zstd_decoded, SAME_DUMP),
    ("zstd, many frames", ".zst", lambda t: in_pieces(["zstd", "-c", "-q"], t, 6), zstd_decoded, SAME_DUMP),
]
COMPRESSORS = ["gzip", "bzip2", "xz", "zstd"]


@unittest.skipUnless(all(shutil.which(tool) for tool in COMPRESSORS), "a compressor is missing")
class Compressed(unittest.TestCase):
    def setUp(self):
        self.folders = h.Folders()

    def tearDown(self):
        self.folders.close()

    compare = SameDump.compare

    def refused(self, path, search, buffer, ranks):
        """Refused by every process alike, before the dump is touched: Wispmark's exit code for
        a refusal, the reason once, an old dump as it was and nothing beside it."""
        for count in ranks:
            folder = self.folders.fresh()
            old = b"an earlier dump\r\n"
            with open(os.path.join(folder, "Wispmark.txt"), "wb") as stream:
                stream.write(old)
            many = h.run_mpi(folder, count, search + [path, str(buffer)])
            what = "%d processes" % count
            self.assertEqual(many.code, 1, what + "\n" + many.console.decode(errors="replace"))
            message = b"Wispmark: %s is compressed (" % path.encode()
            self.assertEqual(many.console.count(message), 1, what + "\n" + many.console.decode(errors="replace"))
            self.assertIn(b"Wispmark-mpi does not share out compressed files yet", many.console, what)
            self.assertNotIn(b"Dumped xgrams", many.console, what)
            self.assertEqual(many.dump, old, what)
            self.assertEqual(h.leftovers(folder), [], what)

    def test_every_compressed_form(self):
        # About 330 KB of text: several bzip2 blocks of level 1, several xz blocks, members and
        # frames cut at line ends; lines with and without matches, some CRLF.
        text = h.random_text(21, 15000, 40, unterminated=True)
        search, buffer = ["ab"], 3
        plain = self.folders.fixture("text.txt", text)
        expected = h.run_wispmark(self.folders.fresh(), search + [plain, str(buffer)])
        self.assertEqual(expected.code, 0, expected.console)
        for form, suffix, make, decode, outcome in COMPRESSED_FORMS:
            with self.subTest(form=form):
                data = make(text)
                self.assertEqual(decode(data), text, "the fixture does not decode to the text")
                path = self.folders.fixture("text.txt" + suffix, data)
                # Wispmark decodes it: the plain text's dump (bare lines, so the name does not show).
                single = h.run_wispmark(self.folders.fresh(), search + [path, str(buffer)])
                self.assertEqual(single.code, 0, single.console)
                self.assertEqual(single.dump, expected.dump)
                if outcome == REFUSED:
                    self.refused(path, search, buffer, [1, 2, 3, 4])
                else:
                    self.compare(data, search, buffer, [1, 2, 3, 4], 2, suffix)

    def test_gzip_members_decoded_in_chunks(self):
        # Members large enough that a team of three cuts each into chunks at guessed deflate
        # blocks: a chunk needs the window of the one before it, so a share never starts at one
        # (the process that has the member's start decodes all of it), and a share that starts at
        # a later member takes it for a true start. A chunk given to another process waited for
        # ever.
        text = h.random_text(25, 60000, 60, alphabet=b"abcdefghijklmnopqrstuvwxyz \t")
        for form, data in [("one member", compressed(["gzip", "-c", "-n"], text)),
                           ("three members", in_pieces(["gzip", "-c", "-n"], text, 3))]:
            self.assertEqual(gzip.decompress(data), text)
            with self.subTest(form=form):
                self.compare(data, ["ab"], 7, [2, 3], 3, ".gz")

    def test_processes_with_teams_of_different_sizes(self):
        # Each process with its own OMP_NUM_THREADS: all must still find the same units (their
        # groups depend on the threads), or a unit would be searched twice or not at all.
        text = h.random_text(41, 6000, 30, unterminated=True)
        pieces = h.cut_text(41, text, 60)
        settings = {0: ["OMP_NUM_THREADS=3"], 1: ["OMP_NUM_THREADS=1"], 2: ["OMP_NUM_THREADS=2"]}
        for suffix, make in h.PIECE_MAKERS.items():
            with self.subTest(suffix=suffix):
                path = self.folders.fixture("text.txt" + suffix, make(pieces))
                arguments = ["2", "abca", path, "3"]
                single = h.run_wispmark(self.folders.fresh(), arguments, 2)
                self.assertEqual(single.code, 0, single.console)
                many = h.run_mpi(self.folders.fresh(), 3, arguments, 2, per_rank=settings)
                self.assertEqual(many.code, 0, many.console.decode(errors="replace") +
                                 many.errors.decode(errors="replace"))
                self.assertEqual(many.count_line(), single.count_line())
                self.assertEqual(many.dump, single.dump)

    def test_unit_boundaries_inside_lines_and_at_line_feeds(self):
        # Units cut where the text says: inside lines, just behind line feeds, between a carriage
        # return and its line feed, units of no line feed (a line across several units and so
        # across shares), empty units; with a string across lines (the look-ahead past a share's
        # last line) and the fuzzy regime (every line counted once). Small files make small
        # groups, so that each of 2 to 4 shares holds a few units, or none.
        long_line = b"ab" * 700 + b"\n"  # longer than a unit, shorter than a fill
        fixtures = [
            ("short lines", h.random_text(31, 3000, 12, unterminated=True), 120),
            ("a long line across units", h.random_text(32, 600, 20) + long_line + h.random_text(33, 600, 20), 40),
            ("fewer units than processes", b"ab\nxab\r\nabc", 2),
            ("one line", b"xxabxxab", 3),
        ]
        searches = [["ab"], ["b\na"], ["2", "abca"]]
        combinations = itertools.cycle(itertools.product(searches, [1, 2, 3], [3, 64]))
        for (name, text, pieces), suffix in itertools.product(fixtures, h.PIECE_MAKERS):
            data = h.PIECE_MAKERS[suffix](h.cut_text(len(text), text, pieces))
            search, threads, buffer = next(combinations)
            if name == "a long line across units":
                buffer = 64  # a line over a 16th of a fill stops a fill of either program
            with self.subTest(fixture=name, suffix=suffix, search=search, threads=threads):
                self.compare(data, search, buffer, [1, 2, 3, 4], threads, suffix)


if __name__ == "__main__":
    h.main_or_skip(unittest.main)
