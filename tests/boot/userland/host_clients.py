#!/usr/bin/env python3
"""The host's short-connection clients of the board's httpd (host_load_test.sh
and bench/userland's soak): THREADS threads open COUNT connections each, one
after the other, to ADDR:80, and do with each what MODE says:

  close   connect, then close at once (no data)
  read    send a request for PATH, read the reply to its end, check its body
  shut    send the request, shut the sending side down, read the reply
  rst     send the request, then close with SO_LINGER 0 (a reset)

  host_clients.py ADDR MODE THREADS COUNT [PATH [SIZE]]

A thread stops at its first failure (a refused, reset or timed-out connect,
a short or wrong reply), so that a board that went down ends the run at
once. Prints "MODE ADDR: N connections, M failed" (and the first failures)
and exits 1 when any failed.
"""
import os
import socket
import struct
import sys
import threading

# Seconds a connection waits for the board at each step (connect, send,
# each read); host_load_test.sh sets it for its run.
TIMEOUT = float(os.environ.get("HOST_CLIENTS_TIMEOUT", "120"))


def one(addr, mode, request, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    try:
        s.connect((addr, 80))
        if mode == "close":
            return None
        s.sendall(request)
        if mode == "rst":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return None
        if mode == "shut":
            s.shutdown(socket.SHUT_WR)
        reply = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        head, sep, body = bytes(reply).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0] or not sep:
            return "reply %r" % bytes(reply[:40])
        if size is not None and len(body) != size:
            return "body of %d bytes, not %d" % (len(body), size)
        return None
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)
    finally:
        s.close()


def main():
    if len(sys.argv) < 5 or sys.argv[2] not in ("close", "read", "shut", "rst"):
        sys.stderr.write(__doc__)
        return 2
    addr, mode = sys.argv[1], sys.argv[2]
    threads, count = int(sys.argv[3]), int(sys.argv[4])
    path = sys.argv[5] if len(sys.argv) > 5 else "/f10k"
    size = int(sys.argv[6]) if len(sys.argv) > 6 else None
    request = ("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, addr)).encode()
    done = [0] * threads
    failures = []
    lock = threading.Lock()

    def worker(i):
        for _ in range(count):
            why = one(addr, mode, request, size)
            if why:
                with lock:
                    failures.append("connection %d of thread %d: %s" % (done[i] + 1, i, why))
                return
            done[i] += 1

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("%s %s: %d connections, %d failed" % (mode, addr, sum(done), len(failures)))
    for f in failures[:5]:
        print("  " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
