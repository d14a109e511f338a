// Writes the scripted peer's table of the receive path's overlap test from
// the cases the board's readers check (tcp_overlap_cases.h): for every
// case and each of its readers, in the order the board takes them, the
// peer waits for the board's turn, connects, sends the case's segments
// (at one instant for the reader asleep in read(), 5 ms apart for the
// spaced one, the poller and splice, 60 ms apart for the waiting peek),
// its FIN, gives the turn back once the FIN is acknowledged, and
// acknowledges the board's FIN.
//
//   tcp_overlap_table OUTPUT
#include <cstdio>
#include <string>

#include "tcp_overlap_cases.h"

namespace {

std::string hex32(unsigned v)
{
	char b[9];
	std::snprintf(b, sizeof(b), "%08x", v);
	return b;
}

// A table word's text: %XX for what is not a plain printable byte.
std::string escaped(const std::string &bytes)
{
	std::string out;
	for (unsigned char c : bytes) {
		if (c > ' ' && c < 0x7f && c != '%') {
			out += static_cast<char>(c);
		} else {
			char b[4];
			std::snprintf(b, sizeof(b), "%%%02X", c);
			out += b;
		}
	}
	return out;
}

unsigned gap_of(int reader)
{
	switch (reader) {
	case OV_SPACED:
	case OV_POLL:
	case OV_SPLICE:
		return 5;
	case OV_PEEKALL:
		return 60;
	default:
		return 0;
	}
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: tcp_overlap_table OUTPUT\n");
		return 2;
	}
	FILE *out = std::fopen(argv[1], "w");
	if (!out) {
		std::perror(argv[1]);
		return 1;
	}
	std::fprintf(out, "# Written by tcp_overlap_table from tcp_overlap_cases.h.\n"
			  "me 10.0.0.2 52:54:00:12:34:56\nboard 10.0.0.1 00:0c:42:00:00:01\n");
	unsigned n = 0;
	for (const overlap_case &c : overlap_cases) {
		for (int reader = 0; reader < OV_READERS; reader++) {
			if (!(c.readers & (1u << reader)))
				continue;
			unsigned sport = OVERLAP_PORT_BASE + n, isn = OVERLAP_ISN_STEP * (n + 1);
			unsigned port = (c.flags & OV_SMALL) ? OVERLAP_SMALL_PORT : OVERLAP_PORT;
			unsigned tsval = 0x100;
			n++;
			auto ts = [&]() {
				return (c.flags & OV_TS) ? " topts=0101080a" + hex32(tsval++) + "00000000" : std::string();
			};
			std::string head = "send tcp " + std::to_string(port) + " sport=" + std::to_string(sport);
			std::string syn = "020405b4";
			if ((c.flags & OV_TS) && (c.flags & OV_SACK))
				syn += "0402080a" + hex32(tsval++) + "00000000";
			else if (c.flags & OV_TS)
				syn += "0101080a" + hex32(tsval++) + "00000000";
			else if (c.flags & OV_SACK)
				syn += "01010402";
			std::fprintf(out, "# %u: %s; reader %s\n", n, c.name, overlap_reader_names[reader]);
			std::fprintf(out, "expect udp.dport=9 within=30000\n");
			std::fprintf(out, "%s seq=%u flags=S win=29200 topts=%s\n", head.c_str(), isn, syn.c_str());
			std::fprintf(out, "expect tcp.dport=%u tcp.flags=SA tcp.ack=%u\n", sport, isn + 1);
			std::fprintf(out, "%s seq=%u ack=synack+1 flags=A win=29200%s\n", head.c_str(), isn + 1, ts().c_str());
			std::fprintf(out, "wait 20\n");
			bool fin_sent = false;
			unsigned gap = gap_of(reader);
			for (unsigned i = 0; i < sizeof(c.segs) / sizeof(c.segs[0]) && c.segs[i].len; i++) {
				const overlap_segment &s = c.segs[i];
				std::string bytes;
				for (unsigned k = 0; k < s.len; k++)
					bytes += s.text ? s.text[k] : overlap_stream_byte(s.off + k);
				if (i && gap)
					std::fprintf(out, "wait %u\n", gap);
				std::string flags = "PA";
				if (s.urg)
					flags += "U";
				if (s.fin)
					flags += "F";
				fin_sent |= s.fin != 0;
				std::fprintf(out, "%s seq=%u ack=synack+1 flags=%s win=29200%s text=%s%s\n", head.c_str(),
					     isn + 1 + s.off, flags.c_str(), s.urg ? (" urg=" + std::to_string(s.urg)).c_str() : "",
					     escaped(bytes).c_str(), ts().c_str());
			}
			unsigned end = isn + 1 + c.length;
			if (c.flags & OV_ACKS) {
				for (int k = 0; k < 12; k++) {
					std::fprintf(out, "wait 250\n");
					std::fprintf(out, "%s seq=%u ack=synack+1 flags=A win=29200%s\n", head.c_str(), end,
						     ts().c_str());
				}
			}
			if (!fin_sent) {
				if (gap)
					std::fprintf(out, "wait %u\n", gap);
				std::fprintf(out, "%s seq=%u ack=synack+1 flags=FA win=29200%s\n", head.c_str(), end,
					     ts().c_str());
			}
			std::fprintf(out, "expect tcp.dport=%u tcp.flags=A tcp.ack=%u within=1000\n", sport, end + 1);
			std::fprintf(out, "send udp 9 sport=9\n");
			std::fprintf(out, "expect tcp.dport=%u tcp.flags=FA tcp.ack=%u within=5000\n", sport, end + 1);
			std::fprintf(out, "%s seq=%u ack=synack+2 flags=A win=29200%s\n", head.c_str(), end + 1,
				     ts().c_str());
		}
	}
	std::fprintf(out, "# The board's last turn: every connection is closed.\n"
			  "expect udp.dport=9 within=30000\nsend udp 9 sport=9\n");
	return std::fclose(out) ? 1 : 0;
}
