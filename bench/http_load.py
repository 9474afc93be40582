#!/usr/bin/python3
"""Load cases of the served-path benchmark that wrk cannot make.

  http_load.py latency PORT TOKEN    a "get" on a fresh connection, 50 times,
                                     while 100 slow and 500 idle clients are
                                     connected; prints: latency P50_MS MAX_MS
  http_load.py chunked PORT TOKEN PID
                                     a 1 GiB chunked POST; prints:
                                     chunked SENT_BYTES STATUS RSS_DELTA_KIB
"""
import socket
import sys
import threading
import time

GET = "/api?api=ORVA.ZEF.Server&version=1&method=get"
IDLE = 500
SLOW = 100
ROUNDS = 50
GIB = 1 << 30
CHUNK = 64 * 1024


def head(method, target, port, token, extra=""):
    return (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Authorization: Bearer {token}\r\n{extra}\r\n").encode()


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            return None
        data += part
    headers, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in headers.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            break
        body += part
    return int(headers.split(b" ")[1]), body


def latency(port, token):
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(IDLE)]
    slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(SLOW)]
    for sock in slow:
        sock.sendall(f"GET {GET} HTTP/1.1\r\n".encode())
    stop = threading.Event()

    def trickle():
        line = 0
        while not stop.wait(1.0):
            for sock in slow:
                sock.sendall(f"X-Slow-{line}: 1\r\n".encode())
            line += 1

    trickler = threading.Thread(target=trickle)
    trickler.start()
    times = []
    try:
        for _ in range(ROUNDS):
            begin = time.monotonic()
            with socket.create_connection(("127.0.0.1", port)) as sock:
                sock.sendall(head("GET", GET, port, token))
                status, _ = read_reply(sock)
            times.append((time.monotonic() - begin) * 1000)
            if status != 200:
                raise SystemExit(f"get answered {status}")
            time.sleep(0.05)
    finally:
        stop.set()
        trickler.join()
    for sock in idle + slow:
        sock.close()
    times.sort()
    print(f"latency {times[len(times) // 2]:.2f} {times[-1]:.2f}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def chunked(port, token, pid):
    before = rss_kib(pid)
    peak = before
    sent = 0
    chunk = b"%x\r\n" % CHUNK + b"a" * CHUNK + b"\r\n"
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(head("POST", "/api", port, token,
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      "Transfer-Encoding: chunked\r\n"))
    try:
        while sent < GIB:
            sock.sendall(chunk)
            sent += CHUNK
            if sent % (16 * CHUNK) == 0:
                peak = max(peak, rss_kib(pid))
        sock.sendall(b"0\r\n\r\n")
    except OSError:
        pass  # refused and closed: what it sent up to then is what counts
    peak = max(peak, rss_kib(pid))
    try:
        reply = read_reply(sock)
    except OSError:
        reply = None
    sock.close()
    print(f"chunked {sent} {reply[0] if reply else '-'} {peak - before}")


if __name__ == "__main__":
    case = sys.argv[1]
    if case == "latency":
        latency(int(sys.argv[2]), sys.argv[3])
    elif case == "chunked":
        chunked(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    else:
        raise SystemExit(__doc__)
