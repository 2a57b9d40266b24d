"""Stops of Wispmark-mpi: the first stop in file order decides, wherever it is found; its exit
code stands, the dump ends with the lines before it, and no part after it is written. Stops
found in the bytes (a 127-byte fuzzy line, a line too long for the buffer), injected read and
write failures in one process, one process killed mid-run, and what a shell does to a run
(signals, `ulimit -f`, `ulimit -t`), which ends it as it ends Wispmark."""
import itertools
import os
import random
import resource
import shutil
import signal
import subprocess
import time
import unittest

import mpi_harness as h

FAULT_PRELOAD = os.environ.get("FAULT_PRELOAD", "")
DIE_PRELOAD = os.environ.get("DIE_PRELOAD", "")


def range_starts(data, ranks):
    """Where each process's lines begin: the first line start at or after r S / R."""
    starts = []
    for r in range(ranks):
        nominal = len(data) * r // ranks
        if nominal == 0:
            starts.append(0)
            continue
        line_feed = data.find(b"\n", nominal - 1)
        starts.append(len(data) if line_feed < 0 else line_feed + 1)
    return starts + [len(data)]


def letter_lines(seed, lines, shortest, longest):
    """Lines of the letters a to e, of random lengths: costly for a fuzzy check of a long string."""
    rng = random.Random(seed)
    letters = bytes(b"abcde"[k % 5] for k in range(256))
    return b"".join(rng.randbytes(rng.randint(shortest, longest)).translate(letters) + b"\n" for _ in range(lines))


def words(seed, lines):
    text = h.random_text(seed, lines, 20, alphabet=b"abcdeab", crlf_share=0.2, unterminated=False)
    return text


class Stops(unittest.TestCase):
    def setUp(self):
        self.folders = h.Folders()

    def tearDown(self):
        self.folders.close()

    def single(self, data, search, buffer=2):
        path = self.folders.fixture("text.txt", data)
        return h.run_wispmark(self.folders.fresh(), search + [path, str(buffer)], 2)

    def many(self, data, search, ranks, buffer=2, per_rank=None, threads=2):
        path = self.folders.fixture("text.txt", data)
        return h.run_mpi(self.folders.fresh(), ranks, search + [path, str(buffer)], threads, per_rank)

    def dump_of(self, data, search, buffer=2):
        """Wispmark's dump of these bytes, whole."""
        run = self.single(data, search, buffer)
        self.assertEqual(run.code, 0, run.console)
        return run.dump

    def assertWholeLinePrefix(self, dump, whole, at_least, at_most):
        self.assertTrue(whole.startswith(dump), "not a prefix of the whole dump")
        self.assertTrue(dump == b"" or dump.endswith(b"\r\n"), "ends inside a line")
        self.assertGreaterEqual(len(dump), len(at_least))
        self.assertLessEqual(len(dump), len(at_most))

    def test_overlong_fuzzy_line_in_the_third_range(self):
        # A 127-byte line in the third of four ranges, and another one later in the fourth:
        # the third's decides, and the dump is Wispmark's, which stops at the same line.
        head, middle, tail = words(1, 2400), words(2, 600), words(3, 1500)
        line = b"x" * 127 + b"\n"
        for data in (head + line + middle + tail, head + line + middle + line + tail):
            starts = range_starts(data, 4)
            stop = len(head)
            self.assertTrue(starts[2] <= stop < starts[3])
            single = self.single(data, ["3", "abcab"])
            self.assertEqual(single.code, 2)
            for threads in (1, 3):
                many = self.many(data, ["3", "abcab"], 4, threads=threads)
                self.assertEqual(many.code, 2, many.console)
                self.assertIn(b"\nWispmark: Incoming xgram exceeding the limit.\n", many.console)
                self.assertNotIn(b"Wispmark: Done.", many.console)
                self.assertEqual(many.dump, single.dump)
                self.assertEqual(h.leftovers(many.folder), [])

    def test_too_long_line_in_the_third_range(self):
        # A line of several fills in the third of four ranges: the dump holds the first two
        # ranges and nothing from the line on.
        head, tail = words(4, 5000), words(5, 2000)
        data = head + b"ab" * 4000 + b"\n" + tail
        starts = range_starts(data, 4)
        self.assertTrue(starts[2] <= len(head) < starts[3])
        whole = self.dump_of(data[:len(head)] + data[len(head) + 8001:], ["ab"])
        many = self.many(data, ["ab"], 4)
        self.assertEqual(many.code, 1, many.console)
        self.assertIn(b"\nWispmark: Failure! Too long line encountered. Increase Master-Buffer size.\n", many.console)
        # A line four buffers long holds whole fills of both programs, and each stops at it.
        single = self.single(data, ["ab"])
        self.assertEqual(single.code, 1)
        self.assertEqual(many.dump, single.dump)
        self.assertWholeLinePrefix(many.dump, whole, self.dump_of(data[:starts[2]], ["ab"]),
                                   self.dump_of(data[:len(head)], ["ab"]))
        self.assertEqual(h.leftovers(many.folder), [])

    @unittest.skipUnless(all(shutil.which(tool) for tool in ("gzip", "bzip2", "xz", "zstd")), "a compressor is missing")
    def test_corrupt_unit_in_a_later_share(self):
        # One byte changed at five eighths of the compressed bytes, in the third of four shares;
        # or two, in the second and the fourth share, of which the first in the text decides:
        # Wispmark's exit code, its message with the decoded byte counted over the whole text,
        # and its dump of the lines before the break, whatever the process count.
        text = words(12, 12000)
        pieces = h.cut_text(12, text, 40)
        for (suffix, make), eighths in itertools.product(h.PIECE_MAKERS.items(), ([5], [3, 7])):
            data = bytearray(make(pieces))
            for eighth in eighths:
                data[len(data) * eighth // 8] ^= 0x55
            path = self.folders.fixture("text.txt" + suffix, bytes(data))
            single = h.run_wispmark(self.folders.fresh(), ["ab", path, "3"], 2)
            message = single.console.splitlines()[-1]
            with self.subTest(suffix=suffix, eighths=eighths):
                self.assertEqual(single.code, 1, single.console)
                self.assertIn(b"at decoded byte", message)
                # bzip2 and xz hand on no byte of a block before its check; a gzip member or zstd
                # frame is searched as it decodes, damaged bytes and all, up to the break.
                if suffix in (".bz2", ".xz"):
                    self.assertTrue(self.dump_of(text, ["ab"], 3).startswith(single.dump))
                self.assertTrue(single.dump.endswith(b"\r\n"))
                for ranks, threads in ((2, 2), (3, 1), (4, 2), (4, 3)):
                    many = h.run_mpi(self.folders.fresh(), ranks, ["ab", path, "3"], threads)
                    what = "%d processes x %d threads" % (ranks, threads)
                    self.assertEqual(many.code, 1, what + "\n" + many.console.decode(errors="replace"))
                    self.assertEqual(many.console.splitlines()[-1], message, what)
                    self.assertEqual(many.console.count(message), 1, what)
                    self.assertNotIn(b"Wispmark: Done.", many.console, what)
                    self.assertEqual(many.dump, single.dump, what)
                    self.assertEqual(h.leftovers(many.folder), [], what)

    @unittest.skipUnless(FAULT_PRELOAD, "no fault-injection library")
    def test_injected_failures_in_one_process(self):
        data = words(6, 9000)
        search = ["ab"]
        ranks = 3
        starts = range_starts(data, ranks)
        whole = self.dump_of(data, search)
        before = [self.dump_of(data[:starts[r]], search) for r in range(ranks + 1)]
        reading = b"\nWispmark: Reading %s file failed (Input/output error).\n" % self.folders.fixture(
            "text.txt", data).encode()
        full_disk = b"\nWispmark: Can't write Wispmark.txt file (No space left on device).\n"
        io_error = b"\nWispmark: Can't write Wispmark.txt file (Input/output error).\n"
        # (process, fault, message, fewest and most dump bytes: the parts before it, and those with it)
        cases = [
            # Its first read finds its range's start: the range before it cannot end, and stops.
            (1, "text-read:1:EIO", reading, before[0], before[0]),
            (1, "text-read:3+:EIO", reading, before[1], before[2]),
            (2, "text-read:2+:EIO", reading, before[2], before[3]),
            # Process 0 writes the dump itself; the others copy their parts into it.
            (0, "dump-write:2:ENOSPC", full_disk, b"", before[1]),
            (1, "dump-write:1:EIO", io_error, before[1], before[1]),
            (2, "dump-write:1:partial", full_disk, before[2], before[3]),
        ]
        for process, fault, message, at_least, at_most in cases:
            with self.subTest(process=process, fault=fault):
                settings = {process: ["LD_PRELOAD=" + FAULT_PRELOAD, "WISPMARK_FAULT=" + fault,
                                      "WISPMARK_FAULT_TEXT=text.txt"]}
                many = self.many(data, search, ranks, per_rank=settings)
                self.assertEqual(many.code, 1, many.console + many.errors)
                self.assertIn(message, many.console)
                self.assertNotIn(b"Wispmark: Done.", many.console)
                self.assertWholeLinePrefix(many.dump, whole, at_least, at_most)
                self.assertEqual(h.leftovers(many.folder), [])

    def test_set_up_refusals(self):
        # Refused before the search, by every process alike: Wispmark's last line and exit code,
        # printed once, and an old dump untouched when the textual file cannot be opened.
        path = self.folders.fixture("text.txt", words(8, 50))
        cases = [
            ["ab", path + ".missing", "64"],
            ["a", path, "64"],
            ["x" * 127, path, "64"],
            ["ab", path, "0"],
            ["1", "y" * 130, path, "64"],
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments[:2]):
                single = h.run_wispmark(self.folders.fresh(), arguments)
                folder = self.folders.fresh()
                with open(os.path.join(folder, "Wispmark.txt"), "wb") as old:
                    old.write(b"old dump\r\n")
                many = h.run_mpi(folder, 3, arguments)
                self.assertNotEqual(single.code, 0)
                self.assertEqual(many.code, single.code, many.errors)
                self.assertEqual(many.console.splitlines()[-1], single.console.splitlines()[-1])
                self.assertEqual(many.console.count(single.console.splitlines()[-1]), 1)
                if arguments[1].endswith(".missing"):
                    self.assertEqual(many.dump, b"old dump\r\n")
        # A stream has no ranges to share out: refused before the dump is touched.
        folder = self.folders.fresh()
        with open(os.path.join(folder, "Wispmark.txt"), "wb") as old:
            old.write(b"old dump\r\n")
        many = h.run_mpi(folder, 2, ["ab", "/dev/null", "64"])
        self.assertEqual(many.code, 1, many.errors)
        self.assertIn(b"Wispmark: /dev/null is not a regular file; Wispmark-mpi searches regular files only.\n",
                      many.console)
        self.assertEqual(many.dump, b"old dump\r\n")

    def test_signal_to_every_process(self):
        # SIGTERM (kill) and SIGINT (Ctrl-C), sent to this run's processes alone (found by their
        # folder) once the dump grows: the run ends by that signal, as Wispmark does, with a
        # whole-line prefix of the dump.
        # A fuzzy search of about 1 s per process: the signal comes well before the end.
        data = letter_lines(10, 200000, 80, 120)
        search = ["70", "abcdeab" * 18]
        path = self.folders.fixture("text.txt", data)
        whole = self.dump_of(data, search, 64)
        for sent in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sent.name):
                folder = self.folders.fresh()
                environment = dict(os.environ, OMP_NUM_THREADS="1")
                run = subprocess.Popen(h.mpi_command(3, search + [path, "64"]), cwd=folder, env=environment,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=h.with_limits({}))
                dump = os.path.join(folder, "Wispmark.txt")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and run.poll() is None:
                    if os.path.exists(dump) and os.path.getsize(dump) > 100000:
                        break
                    time.sleep(0.005)
                ours = []
                for pid in os.listdir("/proc"):
                    try:
                        if (pid.isdigit() and open("/proc/%s/comm" % pid).read().strip() == "Wispmark-mpi"
                                and os.readlink("/proc/%s/cwd" % pid) == folder):
                            ours.append(int(pid))
                    except OSError:
                        pass
                for pid in ours:
                    os.kill(pid, sent)
                console, errors = run.communicate(timeout=h.RUN_TIMEOUT)
                if len(ours) < 3:
                    self.skipTest("the run ended before it could be signalled")
                self.assertEqual(run.returncode, 128 + sent, errors)
                self.assertNotIn(b"Wispmark: Done.", console)
                with open(dump, "rb") as stream:
                    self.assertWholeLinePrefix(stream.read(), whole, b"", whole)
                self.assertEqual(h.leftovers(folder), [])

    def test_limits_of_the_shell(self):
        # `ulimit -f` and `ulimit -t` bind mpirun and every process it starts. Under a file-size
        # limit the run stops as Wispmark does, with whole lines within the limit: Wispmark's own
        # dump where the limit falls in the first part, which process 0 writes as Wispmark does, and
        # at least Wispmark's lines where it falls in a later part, whose copy keeps every whole
        # line that fits. Open MPI's shared memory needs files of 4 MiB: under a lower limit it
        # cannot start, and the processes talk over the loopback device instead. Under a
        # processor-time limit the run stops with whole lines and ends by SIGXCPU (152), where a
        # process that overran it would be killed (137).
        lines = b"".join(b"line %d of ab and cd\n" % k for k in range(700000))
        # About 4 s of processor time for the fuzzy search, 2 s per process: well past its soft
        # limit of 1 s (the margin below a hard limit of 2 s), with some of the lines dumped.
        fuzzy = letter_lines(9, 250000, 80, 120)
        too_large = b"\nWispmark: Can't write Wispmark.txt file (File too large).\n"
        cases = [
            # (name, search, text, buffer, threads, limits, exit code, message, the dump against Wispmark's)
            ("file size, in the first part, too small for shared memory", ["ab"], lines, "63", 2,
             {resource.RLIMIT_FSIZE: 4 << 20}, 1, too_large, "the same"),
            ("file size, in the second part", ["ab"], lines, "63", 2, {resource.RLIMIT_FSIZE: 12 << 20}, 1, too_large,
             "at least"),
            ("processor time", ["70", "abcdeab" * 18], fuzzy, "64", 3, {resource.RLIMIT_CPU: 2}, 128 + signal.SIGXCPU,
             None, "any"),
        ]
        wholes = {}
        for name, search, data, buffer, threads, limits, code, message, against in cases:
            with self.subTest(name=name):
                path = self.folders.fixture("text.txt", data)
                key = (id(data), tuple(search), buffer)
                if key not in wholes:
                    wholes[key] = self.dump_of(data, search, buffer)
                whole = wholes[key]
                single = h.run_wispmark(self.folders.fresh(), search + [path, buffer], threads, limits)
                many = h.run_mpi(self.folders.fresh(), 2, search + [path, buffer], threads, limits=limits,
                                 loopback_too=limits.get(resource.RLIMIT_FSIZE, 1 << 30) < 5 << 20)
                self.assertEqual(single.code, code, single.console[-300:])
                self.assertEqual(many.code, code, many.console[-300:] + many.errors[-2000:])
                self.assertNotIn(b"Wispmark: Done.", many.console)
                if message:
                    self.assertIn(message, single.console)
                    self.assertEqual(many.console.count(message), 1, many.console[-300:])
                self.assertWholeLinePrefix(many.dump, whole, b"", whole)
                self.assertGreater(len(many.dump), 0)
                if against == "the same":
                    self.assertEqual(many.dump, single.dump)
                if against == "at least":
                    self.assertTrue(many.dump.startswith(single.dump), "lost lines that Wispmark kept")
                if resource.RLIMIT_FSIZE in limits:
                    self.assertLessEqual(len(many.dump), limits[resource.RLIMIT_FSIZE])
                self.assertEqual(h.leftovers(many.folder), [])

    @unittest.skipUnless(DIE_PRELOAD, "no preload to kill a process")
    def test_one_process_killed_mid_run(self):
        # The run ends (no hang: the harness's time limit), not as a success, and leaves no part
        # of the dead process or of any other beside the dump.
        data = words(7, 60000)
        for process, read in ((1, 5), (2, 3), (0, 4)):
            with self.subTest(process=process):
                settings = {process: ["LD_PRELOAD=" + DIE_PRELOAD, "WISPMARK_DIE_AT_READ=%d" % read]}
                many = self.many(data, ["ab"], 3, buffer=1, per_rank=settings)
                self.assertNotEqual(many.code, 0)
                self.assertNotIn(b"Wispmark: Done.", many.console)
                self.assertIn(b"rank %d" % process, many.errors)
                self.assertEqual(h.leftovers(many.folder), [])


if __name__ == "__main__":
    h.main_or_skip(unittest.main)
