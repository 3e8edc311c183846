"""vem.exe serve under Wine in front of vemsim.exe, asked from Linux with requests: the Windows
build's server over a real loopback socket, its bytes checked against vemsim's pixel formula."""
import json
import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import numpy
import pytest
import requests

from sim_drive import png_pixels, synthetic, synthetic_movie, wait_for

VEM, VEMSIM = os.environ["VEM"], os.environ["VEMSIM"]
TOKEN = "wine-token-0123456789abcdef"
# An odd side puts frame boundaries at odd offsets; "wide" has frames of 150 KiB.
SHAPES = {"1-odd": (37, 23, 9), "2-small": (64, 48, 12), "3-wide": (320, 240, 5)}
START_SECONDS = 30  # a cold Wine process takes seconds; a loaded machine more
# Wine's loader now and then fails a new process before any of its code runs (exit 0x42, no
# output; cmake/wine-run.sh says more): such a start is tried again.
LOADER_FAILED = 66


class WineProcess:
    """A Windows program under Wine, its output in files (Wine's background services may inherit
    the first process's output and keep a pipe open long after it ends), started once `ready`
    finds its line in that output."""

    def __init__(self, folder, name, args, env, ready):
        self.out, self.err = Path(folder) / (name + ".out"), Path(folder) / (name + ".err")
        for attempt in range(3):
            with open(self.out, "wb") as out, open(self.err, "wb") as err:
                self.process = subprocess.Popen(["wine", *map(str, args)], stdout=out,
                                                stderr=err, stdin=subprocess.DEVNULL, env=env)
            match = wait_for(lambda: self.process.poll() is not None or ready(self.output()),
                             START_SECONDS, 0.1)
            if self.process.poll() is None and match:
                self.ready = ready(self.output())
                return
            if self.process.poll() != LOADER_FAILED or self.out.stat().st_size or attempt == 2:
                break
        said = self.output()
        self.kill()
        raise RuntimeError("%s did not start (exit %s):\n%s" % (name, self.process.poll(), said))

    def output(self):
        return self.out.read_text(errors="replace") + self.err.read_text(errors="replace")

    def wait(self, seconds):
        """The exit code, or None when it still runs after `seconds`."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def run_wine(folder, env, *args):
    """Runs a Windows program under Wine to its end, which must succeed; its standard output.
    Files again, not pipes: a Wine service started meanwhile would hold a pipe open."""
    out, err = Path(folder) / "run.out", Path(folder) / "run.err"
    with open(out, "wb") as out_file, open(err, "wb") as err_file:
        status = subprocess.run(["wine", *map(str, args)], env=env, stdout=out_file,
                                stderr=err_file, stdin=subprocess.DEVNULL, timeout=60).returncode
    said = out.read_text(errors="replace")
    assert status == 0, (args, status, said, err.read_text(errors="replace"))
    return said


@pytest.fixture(scope="module")
def served():
    """vemsim.exe with SHAPES' movies and vem.exe serve in front of it on a free loopback port;
    yields (base URL, authorised session, run `vem.exe ARGS`). Both stop cleanly afterwards, and
    are killed whatever happened before."""
    with tempfile.TemporaryDirectory(prefix="zelvem-wine-serve-") as folder:
        env = dict(os.environ, WINEDEBUG="-all")
        env.pop("ZELVEM_SERVE_TOKEN", None)
        token_file = Path(folder) / "token"
        token_file.write_text(TOKEN + "\n")
        movies = [w for name, (width, height, frames) in SHAPES.items()
                  for w in ("--movie", "%dx%dx%d:%s" % (width, height, frames, name[2:]))]
        sim = server = None
        try:
            sim = WineProcess(folder, "vemsim", [VEMSIM, *movies], env,
                              lambda said: "vemsim: serving" in said)
            # Port 0: the server takes a free port and prints it, so no other process can take
            # it between a probe and the bind.
            server = WineProcess(folder, "serve", [VEM, "serve", "--listen", "127.0.0.1:0",
                                                   "--token-file", token_file], env,
                                 lambda said: re.search(r"vem serve: serving (http://\S+/)", said))
            session = requests.Session()
            session.headers["Authorization"] = "Bearer " + TOKEN

            def vem(*args):
                return run_wine(folder, env, VEM, *args)

            yield server.ready.group(1), session, vem

            # Ctrl+C: Wine hands a SIGINT on to the program as a console Ctrl+C event.
            server.process.send_signal(signal.SIGINT)
            assert server.wait(20) == 0, "vem serve did not stop on Ctrl+C:\n" + server.output()
            run_wine(folder, env, VEMSIM, "ctl", "quit")
            assert sim.wait(20) == 0, "vemsim did not stop on ctl quit:\n" + sim.output()
        finally:
            for process in (server, sim):
                if process:
                    process.kill()


def movie_bytes(name):
    number = int(name.split("-")[0])
    width, height, frames = SHAPES[name]
    return synthetic_movie(number, width, height, frames).astype("<u2").tobytes()


def test_token_is_required(served):
    base, _, _ = served
    for headers in ({}, {"Authorization": "Bearer wrong-token-0123456789abcdef"}):
        for path in ("api/v1/movies", "files/1-odd"):
            reply = requests.get(base + path, headers=headers, timeout=30)
            assert reply.status_code == 401, (path, headers)
            assert b"\x00" not in reply.content  # no movie bytes leak out with the refusal


def test_movies_are_listed(served):
    base, session, vem = served
    listing = session.get(base + "api/v1/movies", timeout=30).json()
    assert [m["name"] for m in listing] == list(SHAPES)
    assert [m["size"] for m in listing] == [w * h * f * 2 for w, h, f in SHAPES.values()]
    # The same objects as the Windows vem's own listing of that drive.
    assert listing == json.loads(vem("ls", "--json"))


def test_head_sizes(served):
    base, session, _ = served
    for name, (width, height, frames) in SHAPES.items():
        for path, size in ((name, width * height * frames * 2),
                           ("%s.zarr/0.0.0" % name, width * height * 2)):
            head = session.head(base + "files/" + path, timeout=30)
            assert head.status_code == 200 and head.content == b"", path
            assert int(head.headers["Content-Length"]) == size, path


def test_ranges_are_the_pixel_formula(served):
    base, session, _ = served
    odd = movie_bytes("1-odd")
    frame = 37 * 23 * 2  # 1702: ranges across a frame boundary start and end at odd offsets
    wide = movie_bytes("3-wide")
    cases = [  # movie, Range, (first, last)
        ("1-odd", "bytes=0-0", (0, 0)),
        ("1-odd", "bytes=%d-%d" % (frame - 3, frame + 4), (frame - 3, frame + 4)),
        ("1-odd", "bytes=-7", (len(odd) - 7, len(odd) - 1)),
        ("3-wide", "bytes=100000-400000", (100000, 400000)),
        ("3-wide", "bytes=%d-" % (len(wide) - 1001), (len(wide) - 1001, len(wide) - 1)),
    ]
    for name, byte_range, (first, last) in cases:
        whole = odd if name == "1-odd" else wide
        reply = session.get(base + "files/" + name, headers={"Range": byte_range}, timeout=30)
        assert reply.status_code == 206, (name, byte_range)
        assert reply.headers["Content-Range"] == "bytes %d-%d/%d" % (first, last, len(whole))
        assert reply.content == whole[first:last + 1], (name, byte_range)
    # And one movie whole, every byte.
    reply = session.get(base + "files/2-small", timeout=30)
    assert reply.status_code == 200 and reply.content == movie_bytes("2-small")


def test_png_frames_decode_to_the_formula(served):
    base, session, _ = served
    for name, (width, height, frames) in SHAPES.items():
        number = int(name.split("-")[0])
        for index in (0, frames - 1):
            reply = session.get(base + "api/v1/movies/%s/frames/%d?format=png" % (name, index),
                                timeout=30)
            assert reply.status_code == 200 and reply.headers["Content-Type"] == "image/png"
            pixels = png_pixels(reply.content)
            assert numpy.array_equal(pixels, synthetic(number, index, width, height)), \
                (name, index)


def test_server_outlives_a_dropped_client(served):
    """A client that goes away mid-body must not take the Windows server with it."""
    base, session, _ = served
    with session.get(base + "files/3-wide", stream=True, timeout=30) as reply:
        assert reply.status_code == 200
        next(reply.iter_content(4096))
    time.sleep(0.2)
    assert session.get(base + "api/v1/status", timeout=30).json()["movies"] == 3
