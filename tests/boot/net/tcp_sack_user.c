/*
 * The board's side of the receive-queue wire test: listeners on port 80
 * and on port 81 (a small receive buffer) for the scripted peer, whose
 * segments arrive out of order, twice, and into a closed window. The
 * reader reads nothing until the peer's table has been played, then
 * takes what is queued: every byte once, in order, though the segments
 * came in any order. Port 80's sockets have SO_DEBUG: the out-of-order
 * queue's debug lines are in the kernel log.
 */
#include <quarn_test.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tcp_user_kit.h"

#define SOL_SOCKET_MIPS 0xffff
#define SO_RCVBUF_MIPS 0x1002
#define MSG_DONTWAIT_MIPS 0x40
#define SO_DEBUG_MIPS 0x0001
#define SYS_syslog_MIPS 4103

/* The scripted peer's pattern of n bytes with a seed (wire_kit's
 * pattern_bytes). */
static unsigned char pattern_byte(unsigned i, unsigned seed) {
  return (unsigned char)(i * 7 + seed * 31 + (i >> 8));
}

static int listener(unsigned short port, int rcvbuf, int debug) {
  int fd = (int)__syscall3(SYS_socket, AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = sin_of(0, port);
  if (debug)
    __syscall6(SYS_setsockopt, fd, SOL_SOCKET_MIPS, SO_DEBUG_MIPS,
               (long)&debug, sizeof(debug), 0);
  if (rcvbuf)
    __syscall6(SYS_setsockopt, fd, SOL_SOCKET_MIPS, SO_RCVBUF_MIPS,
               (long)&rcvbuf, sizeof(rcvbuf), 0);
  CHECK_EQ(__syscall3(SYS_bind, fd, (long)&sin, sizeof(sin)), 0,
           "listener bound");
  CHECK_EQ(__syscall2(SYS_listen, fd, 4), 0, "listening");
  return fd;
}

/* Everything queued on fd without waiting, up to size bytes. */
static long drain(int fd, unsigned char *buf, long size) {
  long total = 0, n;
  while (total < size && (n = __syscall4(SYS_recv, fd, (long)(buf + total),
                                         size - total, MSG_DONTWAIT_MIPS)) > 0)
    total += n;
  return total;
}

/* The received bytes are segments 0..count-1 of 100 bytes each, segment k
 * with seed k+1: the first wrong offset, or -1. */
static long first_wrong(const unsigned char *buf, unsigned count) {
  for (unsigned i = 0; i < count * 100; i++)
    if (buf[i] != pattern_byte(i % 100, i / 100 + 1))
      return i;
  return -1;
}

int main(void) {
  tcp_test_setup();
  /* Port 80's connections inherit SO_DEBUG: their queue's debug lines. */
  int l80 = listener(80, 0, 1);
  int l81 = listener(81, 2048, 0);
  /* The peer's table runs about 4 s of board time. */
  pause_ms(9000);
  int a = (int)__syscall3(SYS_accept, l80, 0, 0);
  int b = (int)__syscall3(SYS_accept, l80, 0, 0);
  int c = (int)__syscall3(SYS_accept, l81, 0, 0);
  CHECK(a >= 0 && b >= 0 && c >= 0, "three connections accepted");

  static unsigned char buf[8192];
  memset(buf, 0, sizeof(buf));
  long n = drain(a, buf, sizeof(buf));
  CHECK_EQ(n, 800, "4101: the eight segments, gaps filled, read at once");
  CHECK_EQ(first_wrong(buf, 8), -1, "4101: every byte in order");
  /* 4102 never filled its first gap: nothing is readable. */
  CHECK_EQ(drain(b, buf, sizeof(buf)), 0, "4102: nothing before the first gap");
  /* 4103: the four segments that closed the window, not the probe's
   * byte. */
  n = drain(c, buf, sizeof(buf));
  CHECK_EQ(n, 2000, "4103: the window's 2000 bytes, the probe not taken");
  /* 4101 (rcv_nxt 1001 = 0x3e9): segment 1 out of order, segment 3
   * twice, and segment 1 requeued once segment 0 filled the gap. */
  static char log[65536];
  long got = __syscall3(SYS_syslog_MIPS, 3, (long)log, sizeof(log) - 1);
  log[got > 0 ? got : 0] = 0;
  static const char *const lines[] = {
      "out of order segment: rcv_next 3E9 seq 44D - 4B1\n",
      "out of order segment: rcv_next 3E9 seq 515 - 579\n",
      "ofo requeuing : rcv_next 44D seq 44D - 4B1\n",
  };
  for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
    CHECK(strstr(log, lines[i]) != 0, lines[i]);
  const char *second = strstr(log, lines[1]);
  CHECK(second && strstr(second + 1, lines[1]), "segment 3 logged each time");
  close(a);
  close(b);
  close(c);
  close(l80);
  close(l81);
  return quarn_test_finish();
}
