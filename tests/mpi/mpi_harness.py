"""Runs Wispmark and Wispmark-mpi on the same fixture, each in a folder of its own, and
collects what they left: console, exit code, dump. Shared by the tests of this folder."""
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile

WISPMARK = os.environ.get("WISPMARK", "")
WISPMARK_MPI = os.environ.get("WISPMARK_MPI", "")
MPIRUN = os.environ.get("MPIRUN", "") or shutil.which("mpirun") or ""
# Generous: a run here takes well under a second; only a hang comes near it.
RUN_TIMEOUT = 120


def mpi_available():
    return bool(WISPMARK_MPI) and os.path.exists(WISPMARK_MPI) and bool(MPIRUN) and os.path.exists(MPIRUN)


class Run:
    def __init__(self, console, code, dump, folder):
        self.console, self.code, self.dump, self.folder = console, code, dump, folder

    def count_line(self):
        match = re.search(rb"^Wispmark: (Dumped xgrams|Total/Checked/Dumped xgrams): .*$", self.console, re.M)
        return match.group(0) if match else None


def _collect(folder, completed):
    dump_path = os.path.join(folder, "Wispmark.txt")
    dump = None
    if os.path.exists(dump_path):
        with open(dump_path, "rb") as stream:
            dump = stream.read()
    # As a shell gives it: 128 + the signal that ended the program.
    code = completed.returncode if completed.returncode >= 0 else 128 - completed.returncode
    return Run(completed.stdout, code, dump, folder)


def _environment(threads):
    environment = dict(os.environ)
    environment["OMP_NUM_THREADS"] = str(threads)
    return environment


def with_limits(limits):
    """A step for the child before it runs the program, as `ulimit` in the shell sets them: each
    limit {resource.RLIMIT_...: value}, soft and hard alike. No core files either way."""
    def set_limits():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for which, value in (limits or {}).items():
            resource.setrlimit(which, (value, value))
    return set_limits


def run_wispmark(folder, arguments, threads=2, limits=None):
    completed = subprocess.run([WISPMARK] + arguments, cwd=folder, env=_environment(threads), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT, preexec_fn=with_limits(limits))
    return _collect(folder, completed)


def mpi_command(ranks, arguments, per_rank=None, loopback_too=False):
    """mpirun with one context per process when some process needs its own settings
    (per_rank: {rank: ["NAME=value", ...]})."""
    # One machine: shared memory only, no probing for network fabrics; threads free to use every core.
    # With loopback_too, TCP over the loopback device as well, where shared memory cannot start.
    fabrics = ["--mca", "btl", "self,vader,tcp", "--mca", "btl_tcp_if_include", "lo"] if loopback_too else [
        "--mca", "btl", "self,vader"]
    command = [MPIRUN, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "--mca", "pml", "ob1"] + fabrics + [
        "-x", "OMP_NUM_THREADS"]
    if not per_rank:
        return command + ["-n", str(ranks), WISPMARK_MPI] + arguments
    for rank in range(ranks):
        if rank > 0:
            command.append(":")
        command += ["-n", "1"]
        if rank in per_rank:
            command += ["env"] + per_rank[rank]
        command += [WISPMARK_MPI] + arguments
    return command


def run_mpi(folder, ranks, arguments, threads=2, per_rank=None, limits=None, loopback_too=False):
    """mpirun under `limits` (see with_limits), which every process it starts inherits."""
    completed = subprocess.run(mpi_command(ranks, arguments, per_rank, loopback_too), cwd=folder, env=_environment(threads),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT,
                               preexec_fn=with_limits(limits))
    run = _collect(folder, completed)
    run.errors = completed.stderr
    return run


class Folders:
    """A scratch folder with the fixture, and one folder per program run inside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="wispmark-mpi-")
        self.count = 0

    def fixture(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def fresh(self):
        self.count += 1
        path = os.path.join(self.root, "run%d" % self.count)
        os.mkdir(path)
        return path

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def leftovers(folder):
    """Files a run left beside the dump, other than the dump itself."""
    return sorted(name for name in os.listdir(folder) if name != "Wispmark.txt")


def random_text(seed, lines, longest, alphabet=b"abc \t", crlf_share=0.3, unterminated=None):
    """Lines of a small alphabet, so that matches and near misses are common; some CRLF, some
    empty, the last one with or without its line feed."""
    rng = random.Random(seed)
    out = bytearray()
    for _ in range(lines):
        length = rng.choice([0, 1, 2, rng.randint(0, longest), rng.randint(0, longest)])
        out += bytes(rng.choice(alphabet) for _ in range(length))
        out += b"\r\n" if rng.random() < crlf_share else b"\n"
    if unterminated if unterminated is not None else rng.random() < 0.5:
        out += bytes(rng.choice(alphabet) for _ in range(rng.randint(1, longest)))
    return bytes(out)


def main_or_skip(unittest_main):
    if not mpi_available() or not WISPMARK or not os.path.exists(WISPMARK):
        print("skipped: Wispmark-mpi, mpirun or Wispmark is missing")
        sys.exit(77)
    unittest_main()


def compressed(command, text):
    return subprocess.run(command, input=text, stdout=subprocess.PIPE, check=True).stdout


# Each format's units made where the caller cuts the text: gzip members, bzip2 streams and zstd
# frames compressed piece by piece and concatenated, xz blocks of the pieces' sizes in one stream.
PIECE_MAKERS = {
    ".gz": lambda pieces: b"".join(compressed(["gzip", "-c", "-n"], piece) for piece in pieces),
    ".bz2": lambda pieces: b"".join(compressed(["bzip2", "-c", "-1"], piece) for piece in pieces),
    ".zst": lambda pieces: b"".join(compressed(["zstd", "-c", "-q"], piece) for piece in pieces),
    ".xz": lambda pieces: compressed(
        ["xz", "-c", "--block-list=" + ",".join(str(len(piece)) for piece in pieces if piece)], b"".join(pieces)),
}


def cut_text(seed, text, pieces):
    """The text cut into about `pieces` pieces: a third of the cuts just behind a line feed, a
    third between a carriage return and its line feed where there is one, the rest anywhere (most
    inside a line); a few pieces empty, some holding no line feed at all."""
    rng = random.Random(seed)
    cuts = set()
    line_feeds = [k + 1 for k, byte in enumerate(text) if byte == 0x0a]
    carriage_returns = [k + 1 for k in range(len(text) - 1) if text[k] == 0x0d and text[k + 1] == 0x0a]
    for _ in range(pieces - 1):
        kind = rng.random()
        if kind < 1 / 3 and line_feeds:
            cuts.add(rng.choice(line_feeds))
        elif kind < 2 / 3 and carriage_returns:
            cuts.add(rng.choice(carriage_returns))
        else:
            cuts.add(rng.randint(0, len(text)))
    bounds = [0] + sorted(cuts) + [len(text)]
    out = [text[a:b] for a, b in zip(bounds, bounds[1:])]
    # Empty pieces: an empty member or frame (a bzip2 stream of no block; no xz block).
    for _ in range(2):
        out.insert(rng.randint(0, len(out)), b"")
    return out
