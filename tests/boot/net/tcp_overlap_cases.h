/*
 * The cases of the receive path's overlap test, shared by the board's
 * readers (tcp_overlap_user.c) and the host program that writes the
 * scripted peer's table from them (tcp_overlap_table.cpp). A case is the
 * peer's data segments in the order it sends them, each a range of the
 * stream (offset and length from the first byte after the SYN) with the
 * stream pattern's bytes or a text of its own, and the bytes the reader
 * must get. Every case is played once for each reader its mask names, each
 * on a connection of its own: peer port OVERLAP_PORT_BASE + n, ISN
 * OVERLAP_ISN_STEP * (n + 1) for the nth connection of the table.
 */
#ifndef TCP_OVERLAP_CASES_H
#define TCP_OVERLAP_CASES_H

/* The board's listeners: the usual buffer, and a small one (collapse). */
#define OVERLAP_PORT 5555
#define OVERLAP_SMALL_PORT 5556
#define OVERLAP_SMALL_RCVBUF 2048
#define OVERLAP_PORT_BASE 20000
#define OVERLAP_ISN_STEP 100000u

/* Case flags. */
#define OV_TS 1     /* timestamps on every segment */
#define OV_SACK 2   /* SACK permitted */
#define OV_SMALL 4  /* to the listener with the small receive buffer */
#define OV_ACKS 8   /* the peer sends pure ACKs for 3 s before its FIN */
#define OV_INLINE 16 /* the reader's socket has SO_OOBINLINE */

/* The readers. */
enum overlap_reader {
	OV_SLEEP,   /* asleep in read(): the segments come at one instant */
	OV_SPACED,  /* asleep in read(): 5 ms between the segments */
	OV_POLL,    /* poll(), then a read that does not wait */
	OV_LATE,    /* reads once the peer's table has been played */
	OV_PEEK,    /* late: MSG_PEEK of everything, then read() */
	OV_PEEKALL, /* asleep in MSG_PEEK | MSG_WAITALL: 60 ms between segments */
	OV_SPLICE,  /* asleep in splice() to a pipe */
	OV_READERS
};
#define OV_EVERY ((1u << OV_READERS) - 1)
#define OV_PLAIN ((1u << OV_SLEEP) | (1u << OV_SPACED) | (1u << OV_POLL) | (1u << OV_LATE))

static const char *const overlap_reader_names[OV_READERS] = {"asleep", "spaced", "poll", "late",
							     "peek", "peek-waitall", "splice"};

struct overlap_segment {
	unsigned short off, len;
	const char *text; /* its bytes, or 0: the stream pattern's */
	unsigned short urg; /* the urgent pointer (URG set), or 0 */
	unsigned char fin;  /* carries the FIN */
};

struct overlap_case {
	const char *name;
	unsigned flags;
	unsigned readers;
	unsigned short length; /* the sequence space the data fill */
	const char *expect;    /* the reader's bytes, or 0: the pattern's */
	struct overlap_segment segs[24];
};

/* Byte k of the stream pattern: the segments carry it unless they give
 * a text, so that overlapping ones agree. */
static inline char overlap_stream_byte(unsigned k)
{
	static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	return digits[(k + k / 36) % 36];
}

static const struct overlap_case overlap_cases[] = {
	{"in order", OV_TS | OV_SACK, OV_EVERY, 12, 0, {{0, 7}, {7, 5}}},
	/* The report's case: the second starts before what the first gave. */
	{"front overlap, other bytes", OV_TS | OV_SACK, OV_EVERY, 19, "AAAAAAABBBBBBBBBBBB",
	 {{0, 7, "AAAAAAA"}, {5, 14, "BBBBBBBBBBBBBB"}}},
	{"front overlap, other bytes, no options", 0, OV_EVERY, 19, "AAAAAAABBBBBBBBBBBB",
	 {{0, 7, "AAAAAAA"}, {5, 14, "BBBBBBBBBBBBBB"}}},
	{"7-byte pieces each overlapping the last by 2", OV_TS, OV_EVERY, 36, 0,
	 {{0, 7}, {5, 7}, {10, 7}, {15, 7}, {20, 7}, {25, 7}, {30, 6}}},
	{"in-order segment ending inside a queued one", OV_SACK, OV_EVERY, 12, 0, {{5, 7}, {0, 7}}},
	{"overlap at both sides", OV_TS | OV_SACK, OV_EVERY, 20, 0, {{0, 5}, {10, 5}, {3, 9}, {15, 5}}},
	{"one segment over three queued", OV_SACK, OV_EVERY, 20, 0, {{0, 3}, {5, 3}, {10, 3}, {15, 3}, {2, 18}}},
	{"the same range resent with other boundaries", OV_TS | OV_SACK, OV_EVERY, 21, 0,
	 {{0, 6}, {6, 6}, {12, 6}, {3, 6}, {9, 6}, {15, 6}}},
	{"out-of-order segments overlapping each other", OV_TS, OV_EVERY, 25, 0,
	 {{10, 10}, {15, 10}, {5, 7}, {0, 6}}},
	{"a queued range resent longer from its start", OV_SACK, OV_EVERY, 20, 0, {{10, 5}, {10, 10}, {0, 10}}},
	{"a queued range covered from before, no options", 0, OV_EVERY, 18, 0, {{10, 5}, {8, 10}, {0, 8}}},
	{"a segment twice, then the next", OV_TS | OV_SACK, OV_EVERY, 15, 0, {{0, 10}, {0, 10}, {10, 5}}},
	{"the FIN on an overlapping segment", OV_TS | OV_SACK, OV_EVERY, 15, 0, {{0, 10}, {5, 10, 0, 0, 1}}},
	{"the FIN on a queued overlapping segment", OV_SACK, OV_EVERY, 15, 0, {{5, 10, 0, 0, 1}, {0, 7}}},
	/* The report's hang: httpd's request line cut three ways, then ACKs
	 * for 3 s; the read ends with the request and the board answers. */
	{"GET /f1 cut three ways, then ACKs", OV_ACKS, OV_EVERY, 21, "GET /f1k HTTP/1.0\r\n\r\n",
	 {{0, 7, "GET /f1"}, {5, 14, "XXk HTTP/1.0\r\n"}, {5, 16, "10k HTTP/1.0\r\n\r\n"}}},
	/* The urgent byte (offset 9, the pointer naming the byte after it)
	 * is not in the stream; the overlap after it is. */
	{"an urgent byte, then an overlap", OV_TS | OV_SACK, OV_PLAIN | (1u << OV_SPLICE), 15, "012345678abcde",
	 {{0, 10, 0, 10}, {5, 10}}},
	{"an urgent byte inline, then an overlap", OV_TS | OV_SACK | OV_INLINE, OV_PLAIN | (1u << OV_SPLICE), 15, 0,
	 {{0, 10, 0, 10}, {5, 10}}},
	/* A small buffer: twenty overlapping segments, each a buffer of its
	 * own, collapsed when the memory runs out. */
	{"twenty overlapping segments into a small buffer", OV_SMALL | OV_TS | OV_SACK, OV_EVERY, 305, 0,
	 {{0, 20}, {15, 20}, {30, 20}, {45, 20}, {60, 20}, {75, 20}, {90, 20}, {105, 20}, {120, 20}, {135, 20},
	  {150, 20}, {165, 20}, {180, 20}, {195, 20}, {210, 20}, {225, 20}, {240, 20}, {255, 20}, {270, 20},
	  {285, 20}}},
	/* The same out of order: the out-of-order queue collapsed, then
	 * drained when the first bytes come. */
	{"overlapping segments queued out of order into a small buffer", OV_SMALL | OV_SACK, OV_EVERY, 190, 0,
	 {{5, 20}, {20, 20}, {35, 20}, {50, 20}, {65, 20}, {80, 20}, {95, 20}, {110, 20}, {125, 20}, {140, 20},
	  {155, 20}, {170, 20}, {0, 7}}},
};

#define OVERLAP_CASES (sizeof(overlap_cases) / sizeof(overlap_cases[0]))

#endif
