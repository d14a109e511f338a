#!/usr/bin/env python3
"""The host's side of boot.net_overlap_tap: a small TCP sender on a raw
packet socket of the tap (a host 10.0.0.50 the host's own stack knows
nothing of), that sends busybox httpd on the board its request line in
segments that overlap what the board already holds, as a resend cut
anew by a middlebox would, and checks the answer:

  "GET /f10k HTTP/1.0\\r\\n\\r\\n" as [0,7) and [5,22): the file f10k;
  "GET /f1" at 0, "XXk HTTP/1.0\\r\\n" at 5, "10k HTTP/1.0\\r\\n\\r\\n" at 5,
  then ACKs for 3 s: the file f1k (the first copy of bytes 5-6 stands).

Each segment comes 200 ms after the last, so that httpd's reader sleeps
in read() when it comes. Then it connects to the board's port 5557, which
tells the board's shell that the host is done.

  overlap_raw_peer.py IFACE
"""
import select
import socket
import struct
import sys
import time

BOARD_IP, BOARD_MAC = "10.0.0.1", bytes.fromhex("000c42000001")
MY_IP, MY_MAC = "10.0.0.50", bytes.fromhex("020000000050")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Wire:
    def __init__(self, iface):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.s.bind((iface, 0))
        self.ip_id = 1

    def send_ip(self, payload):
        src, dst = socket.inet_aton(MY_IP), socket.inet_aton(BOARD_IP)
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), self.ip_id, 0x4000, 64, 6, 0, src, dst)
        self.ip_id += 1
        hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
        self.s.send(BOARD_MAC + MY_MAC + b"\x08\x00" + hdr + payload)

    def send_tcp(self, sport, dport, seq, ack, flags, data=b"", options=b""):
        doff = (20 + len(options)) // 4
        hdr = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, doff << 4, flags,
                          29200, 0, 0) + options
        pseudo = socket.inet_aton(MY_IP) + socket.inet_aton(BOARD_IP) + struct.pack("!BBH", 0, 6, len(hdr) + len(data))
        c = csum(pseudo + hdr + data)
        self.send_ip(hdr[:16] + struct.pack("!H", c) + hdr[18:] + data)

    def frames(self, until):
        """The board's TCP segments to us until the time until, answering
        its ARP requests for our address on the way."""
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.s], [], [], left)
            if not r:
                return
            f = self.s.recv(2048)
            if len(f) < 14 or f[6:12] == MY_MAC:
                continue
            kind = f[12:14]
            if kind == b"\x08\x06" and f[38:42] == socket.inet_aton(MY_IP) and f[20:22] == b"\x00\x01":
                reply = f[6:12] + MY_MAC + b"\x08\x06" + f[14:20] + b"\x00\x02" + MY_MAC + f[38:42] + f[22:28] + f[28:32]
                self.s.send(reply)
                continue
            if kind != b"\x08\x00" or f[23] != 6 or f[30:34] != socket.inet_aton(MY_IP):
                continue
            ihl = (f[14] & 15) * 4
            tcp = f[14 + ihl:14 + struct.unpack("!H", f[16:18])[0]]
            sport, dport, seq, ack, off, flags = struct.unpack("!HHIIBB", tcp[:14])
            yield sport, dport, seq, ack, flags, tcp[(off >> 4) * 4:]


class Conn:
    def __init__(self, wire, sport, dport):
        self.w, self.sport, self.dport = wire, sport, dport
        self.isn = 1000 * sport
        self.rcv_nxt = None
        self.got = b""
        self.fin = False

    def take(self, seg):
        sport, dport, seq, ack, flags, data = seg
        if sport != self.dport or dport != self.sport or self.rcv_nxt is None:
            return
        if data and seq == self.rcv_nxt:
            self.got += data
            self.rcv_nxt += len(data)
        if flags & 1 and seq + len(data) == self.rcv_nxt and not self.fin:
            self.fin = True
            self.rcv_nxt += 1
        if data or flags & 1:
            self.ack()

    def ack(self):
        self.w.send_tcp(self.sport, self.dport, self.snd_nxt, self.rcv_nxt, 0x10)

    def wait(self, seconds):
        for seg in self.w.frames(time.monotonic() + seconds):
            self.take(seg)

    def connect(self, give_up):
        while time.monotonic() < give_up:
            self.w.send_tcp(self.sport, self.dport, self.isn, 0, 0x02, options=bytes.fromhex("020405b4"))
            for sport, dport, seq, ack, flags, data in self.w.frames(time.monotonic() + 0.5):
                if sport == self.dport and dport == self.sport and flags & 0x12 == 0x12 and ack == self.isn + 1:
                    self.rcv_nxt = seq + 1
                    self.snd_nxt = self.isn + 1
                    self.ack()
                    return True
        return False

    def send(self, offset, data, flags=0x18):
        self.w.send_tcp(self.sport, self.dport, self.isn + 1 + offset, self.rcv_nxt, flags, data)
        self.snd_nxt = max(self.snd_nxt, self.isn + 1 + offset + len(data))

    def close(self):
        self.w.send_tcp(self.sport, self.dport, self.snd_nxt, self.rcv_nxt, 0x11)
        self.snd_nxt += 1


def fetch(wire, sport, pieces, acks_for, want):
    c = Conn(wire, sport, 80)
    if not c.connect(time.monotonic() + 120):
        return "no connection to the board's port 80"
    for offset, text in pieces:
        c.wait(0.2)
        c.send(offset, text.encode())
    end = time.monotonic() + acks_for
    while time.monotonic() < end:
        c.wait(0.25)
        c.ack()
    c.wait(3)
    c.close()
    c.wait(1)
    answer = c.got.decode(errors="replace")
    if not answer.startswith("HTTP/1.") or answer.split("\r\n")[0][8:] != " 200 OK" or not answer.endswith(want):
        return "answer %r, expected 200 OK and %r" % (answer[:200], want)
    return None


def main():
    wire = Wire(sys.argv[1])
    failed = 0
    cases = [
        ("GET /f10k as [0,7) and [5,22)", [(0, "GET /f1"), (5, "f10k HTTP/1.0\r\n\r\n")], 0, "the file f10k\n"),
        ("GET /f1 cut three ways, then ACKs for 3 s",
         [(0, "GET /f1"), (5, "XXk HTTP/1.0\r\n"), (5, "10k HTTP/1.0\r\n\r\n")], 3, "the file f1k\n"),
    ]
    for n, (name, pieces, acks_for, want) in enumerate(cases):
        why = fetch(wire, 40001 + n, pieces, acks_for, want)
        print("%s: %s" % (name, "ok" if why is None else "FAILED: " + why))
        failed += why is not None
    done = Conn(wire, 40100, 5557)
    if done.connect(time.monotonic() + 30):
        done.send(0, b"done\n")
        done.wait(0.5)
        done.close()
        done.wait(2)
    else:
        print("the board's port 5557: no connection")
        failed += 1
    print("%d passed, %d failed" % (len(cases) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
