#!/usr/bin/env python3
"""Mutated-traffic sender for the memory benchmark: requests to the site's routes with
random agents, forwarded addresses, cookies, header names and bodies, each over a new
or a kept-alive loopback connection. Runs for a fixed time and request count, then
prints how many requests it sent.

    mutate.py HOST PORT SECONDS MAX_REQUESTS SEED
"""
import random
import socket
import sys
import time

ROUTES = [
    ("GET", "/"),
    ("GET", "/login"),
    ("GET", "/auth/callback"),
    ("GET", "/auth/callback?state=x&code=y"),
    ("GET", "/register"),
    ("POST", "/register"),
    ("POST", "/htmx/isusernameunique"),
    ("POST", "/logout"),
    ("GET", "/test"),
    ("GET", "/static/css/output.css"),
    ("GET", "/healthz"),
    ("GET", "/no/such/page"),
]


def junk(rng, n, alphabet="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./;=() "):
    return "".join(rng.choice(alphabet) for _ in range(n))


def request(rng):
    method, path = rng.choice(ROUTES)
    if rng.random() < 0.2:
        path += ("&" if "?" in path else "?") + junk(rng, rng.randint(1, 200), "abcdefghij=&%0123456789")
    headers = [("Host", "127.0.0.1")]
    headers.append(("User-Agent", "Mozilla/5.0 (" + junk(rng, rng.choice([8, 60, 300, 2000, 8000])) + ")"))
    if rng.random() < 0.7:
        headers.append(("X-Forwarded-For", ", ".join(
            "%d.%d.%d.%d" % tuple(rng.randint(0, 255) for _ in range(4)) for _ in range(rng.randint(1, 4)))))
    if rng.random() < 0.3:
        headers.append(("X-Forwarded-For", junk(rng, rng.choice([10, 500, 3000]))))
    if rng.random() < 0.5:
        headers.append(("Cookie", "; ".join("%s=%s" % (rng.choice(["access", "refresh", "oauth_uak", "pagefrom",
                                                                      "registration_session", junk(rng, 6)]),
                                                        junk(rng, rng.choice([4, 40, 400, 4000])))
                                             for _ in range(rng.randint(1, 5)))))
    if rng.random() < 0.3:
        headers.append(("Referer", "http://127.0.0.1/" + junk(rng, rng.randint(1, 300))))
    for _ in range(rng.randint(0, 6)):
        headers.append(("X-" + junk(rng, rng.randint(1, 40), "abcdefghijklmnop-"), junk(rng, rng.randint(0, 500))))
    if rng.random() < 0.3:
        headers.append(("HX-Request", "true"))
    body = ""
    if method == "POST":
        body = "username=" + junk(rng, rng.choice([1, 20, 300, 5000]))
        headers.append(("Content-Type", "application/x-www-form-urlencoded"))
        headers.append(("Content-Length", str(len(body))))
    keep = rng.random() < 0.5
    headers.append(("Connection", "keep-alive" if keep else "close"))
    text = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % h for h in headers) + "\r\n" + body
    return text.encode("latin-1", "replace"), keep


def read_answer(sock):
    """Reads one answer (headers and a Content-Length body); False when the connection ended."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        rest += chunk
    return True


def main():
    host, port, seconds, limit, seed = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rng = random.Random(seed)
    end = time.monotonic() + seconds
    sent = failed = 0
    sock = None
    while time.monotonic() < end and sent < limit:
        try:
            if sock is None:
                sock = socket.create_connection((host, port), timeout=5)
            data, keep = request(rng)
            sock.sendall(data)
            sent += 1
            if not read_answer(sock) or not keep:
                sock.close()
                sock = None
        except OSError:
            failed += 1
            if sock is not None:
                sock.close()
            sock = None
    print("sent %d failed %d" % (sent, failed))


if __name__ == "__main__":
    main()
