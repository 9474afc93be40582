#!/usr/bin/python3
"""Load cases of the served-path benchmark that wrk cannot make.

  http_load.py latency PORT TOKEN    a "get" on a fresh connection, 50 times,
                                     while 100 slow and 500 idle clients are
                                     connected; prints: latency P50_MS MAX_MS
  http_load.py chunked PORT TOKEN PID
                                     a 1 GiB chunked POST; prints:
                                     chunked SENT_BYTES STATUS RSS_DELTA_KIB
  http_load.py idle PORT TOKEN COUNT PID...
                                     COUNT connections, each answered one
                                     "get" and then left open; the resident
                                     memory of the processes PID... (a server
                                     and its workers) before, while they are
                                     open and once they are closed, and how
                                     many more descriptors the processes held
                                     while they were open; prints:
                                     idle COUNT BEFORE_KIB OPEN_KIB AFTER_KIB
                                     HELD
  http_load.py sigterm ROUNDS ZEFHOST ARGS...
                                     starts ZEFHOST ARGS... (a serving
                                     command line on port 0) ROUNDS times, each
                                     time with one kept-alive connection idle
                                     after a "get", sends SIGTERM and waits
                                     for the exit (status 0 is checked); prints
                                     sigterm MEDIAN_MS MIN_MS MAX_MS
"""
import os
import random
import signal
import socket
import statistics
import subprocess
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


def descriptors(pids):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)


def get_on(sock, port, token):
    sock.sendall(head("GET", GET, port, token))
    reply = read_reply(sock)
    if reply is None or reply[0] != 200:
        raise SystemExit(f"get answered {reply[0] if reply else 'nothing'}")


# Long enough for a server that frees per-connection memory at a periodic
# sweep to have done so, short of any idle timeout.
SETTLE = 1.0
CLOSE_WAIT = 10.0


def idle(port, token, count, pids):
    before_fds = descriptors(pids)
    before = sum(rss_kib(pid) for pid in pids)
    begin = time.monotonic()
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        get_on(sock, port, token)
        socks.append(sock)
    opened = time.monotonic() - begin
    time.sleep(SETTLE)
    held = descriptors(pids) - before_fds
    during = sum(rss_kib(pid) for pid in pids)
    # A server that dropped idle connections while they were being opened
    # would show less memory for fewer of them: say so.
    if held < count:
        print(f"warning: {held} of {count} connections open after "
              f"{opened:.1f}s of opening", file=sys.stderr)
    for sock in socks:
        sock.close()
    deadline = time.monotonic() + CLOSE_WAIT
    while descriptors(pids) > before_fds and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(SETTLE)
    after = sum(rss_kib(pid) for pid in pids)
    print(f"idle {count} {before} {during} {after} {held}")


def sigterm(rounds, command):
    times = []
    for _ in range(rounds):
        server = subprocess.Popen(command, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            line = server.stdout.readline()
            if "listening on http://" not in line:
                raise SystemExit(f"the server said {line!r}")
            address = line.split("http://", 1)[1]
            port = int(address.split("/", 1)[0].rsplit(":", 1)[1])
            token = line.split("token=", 1)[1].strip() if "token=" in line else ""
            sock = socket.create_connection(("127.0.0.1", port))
            get_on(sock, port, token)
            # Not in step with any timer the server keeps.
            time.sleep(random.uniform(0.05, 0.3))
            begin = time.monotonic()
            server.send_signal(signal.SIGTERM)
            status = server.wait()
            times.append((time.monotonic() - begin) * 1000)
            sock.close()
            if status != 0:
                raise SystemExit(f"the server exited with {status} after SIGTERM")
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    print(f"sigterm {statistics.median(times):.1f} {min(times):.1f} {max(times):.1f}")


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
    elif case == "idle":
        idle(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
             [int(pid) for pid in sys.argv[5:]])
    elif case == "sigterm":
        sigterm(int(sys.argv[2]), sys.argv[3:])
    else:
        raise SystemExit(__doc__)
