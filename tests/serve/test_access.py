# Who gets in, how the server starts, and what bad clients cost.
import re
import socket
import subprocess
import time
import urllib.parse

import requests

from conftest import TOKEN
from sim_drive import VEM, wait_for


def test_token_rules(sim, served):
    base, _, log = served
    port = urllib.parse.urlsplit(base).port
    url = base + "api/v1/status"
    cases = [  # headers, query, status
        ({}, "", 401),
        ({"Authorization": "Bearer wrong-token-0123456789"}, "", 401),
        ({"Authorization": "Bearer " + TOKEN[:-1]}, "", 401),
        ({"Authorization": "Basic " + TOKEN}, "", 401),
        ({"Authorization": "Bearer " + TOKEN}, "", 200),
        ({"Authorization": "bearer " + TOKEN}, "", 200),
        ({}, "?token=" + TOKEN, 200),
        ({}, "?token=" + TOKEN + "x", 401),
        ({"Cookie": "zelvem-token-%d=%s" % (port, TOKEN)}, "", 200),
        ({"Cookie": "zelvem-token-%d=%s" % (port + 1, TOKEN)}, "", 401),
        ({"Cookie": "other=1; zelvem-token-%d=nope" % port}, "", 401),
    ]
    for headers, query, status in cases:
        reply = requests.get(url + query, headers=headers)
        assert reply.status_code == status, (headers, query)
        assert not [h for h in reply.headers if h.lower().startswith("access-control")]
        if status == 401:
            # Nothing told apart: an existing movie and a made-up path look the same.
            assert reply.json() == {"error": "unauthorized"}
            other = requests.get(base + "files/1-odd" + query, headers=headers)
            assert (other.status_code, other.content) == (401, reply.content)

    # The token given once in a link becomes a cookie a browser keeps, for this port only.
    browser = requests.Session()
    first = browser.get(base + "files/?token=" + TOKEN)
    cookie = first.headers["Set-Cookie"]
    assert cookie.startswith("zelvem-token-%d=%s;" % (port, TOKEN))
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    assert browser.get(base + "files/1-odd", headers={"Range": "bytes=0-3"}).status_code == 206
    # The log has every request, and never the token.
    text = open(log).read()
    assert TOKEN not in text
    assert re.search(r"127\.0\.0\.1:\d+ \"GET /files/\" 200 ", text)


def test_start_rules(sim):
    def start(*args, env=None):
        return subprocess.run([VEM, "serve", *args], env=env or sim.env, capture_output=True,
                              text=True, timeout=20)

    # Reaching other machines needs a token given on purpose.
    refused = start("--listen", "0.0.0.0:0")
    assert refused.returncode == 2 and "token" in refused.stderr
    for args in (["--token", "short"], ["--token", TOKEN, "--token-file", sim.token_file],
                 ["--listen", "nonsense"], ["--tls-cert", "x.pem"]):
        assert start(*args).returncode == 2, args

    # Without a token one is made, at least 128 bits, and printed as a URL to open.
    with sim.server(token_file=False) as (base, proc, _):
        line = proc.stdout.readline()
        token = re.match(r"vem serve: open (\S+)\?token=([0-9a-f]+)$", line.strip()).group(2)
        assert len(token) * 4 >= 128
        assert requests.get(base + "api/v1/status?token=" + token).status_code == 200
        assert requests.get(base + "api/v1/status?token=" + TOKEN).status_code == 401

    # From the environment, out of the process list; on every address with a warning.
    env = dict(sim.env, ZELVEM_SERVE_TOKEN=TOKEN)
    proc = subprocess.Popen([VEM, "serve", "--listen", "0.0.0.0:0"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.search(r":(\d+)/", proc.stdout.readline()).group(1))
        reply = requests.get("http://127.0.0.1:%d/api/v1/status" % port,
                             headers={"Authorization": "Bearer " + TOKEN})
        assert reply.status_code == 200
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=15)
    assert "without TLS" in err and "SSH" in err


def test_bad_clients(sim, served):
    base, s, log = served
    parts = urllib.parse.urlsplit(base)
    address = (parts.hostname, parts.port)

    def exchange(data):
        with socket.create_connection(address, timeout=10) as c:
            c.sendall(data)
            return c.recv(4096).split(b"\r\n")[0]

    auth = ("Authorization: Bearer %s\r\n" % TOKEN).encode()
    assert b" 431 " in exchange(b"GET /files/ HTTP/1.1\r\nHost: x\r\n" + auth +
                                b"X-Big: " + b"a" * 9000 + b"\r\n\r\n")
    assert b" 413 " in exchange(b"POST /files/ HTTP/1.1\r\nHost: x\r\n" + auth +
                                b"Content-Length: 5\r\n\r\nhello")
    assert b" 400 " in exchange(b"NOT HTTP AT ALL\r\n\r\n")

    # Hundreds of idle connections: the longest idle ones make room, a new client is served.
    idle = []
    try:
        for _ in range(300):
            idle.append(socket.create_connection(address, timeout=10))
        started = time.monotonic()
        reply = s.get(base + "api/v1/status", timeout=10)
        assert reply.status_code == 200
        assert time.monotonic() - started < 2
    finally:
        for c in idle:
            c.close()

    # A client that goes mid-download costs nothing after: the drive stops being read.
    with socket.create_connection(address, timeout=10) as c:
        c.sendall(b"GET /files/3-wide HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n")
        c.recv(65536)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    assert wait_for(lambda: "3-wide\" 200" in open(log).read(), 10)
    frames = sim.stats()["frames"]
    time.sleep(0.5)
    assert sim.stats()["frames"] == frames
    assert s.get(base + "files/1-odd", headers={"Range": "bytes=0-1"}).status_code == 206
