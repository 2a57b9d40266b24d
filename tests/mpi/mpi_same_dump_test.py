"""Wispmark-mpi against Wispmark: the same Wispmark.txt, byte for byte, and the same count
line, for 1 to 4 processes, several thread counts per process, every regime, both dump forms
(even and odd MasterBufferSize) and tiny to large fills. Lines stay short enough that no fill
of either program stops on a too-long line, the one result that depends on where fills fall."""
import itertools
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

    def compare(self, text, search, buffer, ranks, threads):
        """Wispmark once, then Wispmark-mpi for each process count in `ranks`."""
        path = self.folders.fixture("text.txt", text)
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


if __name__ == "__main__":
    h.main_or_skip(unittest.main)
