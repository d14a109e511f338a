// The host server's data in a capture of the board's port, set against what
// tcp_peer sent (its HTTP header, then the file): how many of its data
// segments reached the board damaged, and of those how many carry good IP
// and TCP checksums, damage that no receiver can tell from good data (a
// wire fault that left the frame check sequence good and whose changed
// bytes cancel in the ones'-complement sum).
//
//   stream_check CAPTURE PORT SIZE
//
// Prints "stream_check: N data segments, D damaged with a checksum that
// shows it, U damaged with good checksums"; exit 1 when the capture cannot
// be read.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tcp_peer_file.h"
#include "wire_kit.h"

using namespace wire_kit;

namespace {

// Whether the frame's IP header and TCP checksums hold.
bool sums_good(const Bytes &frame)
{
	int good = 0;
	for (const std::string &field : decode(frame))
		good += field == "ip.csum=ok" || field == "tcp.csum=ok";
	return good == 2;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: stream_check CAPTURE PORT SIZE\n");
		return 2;
	}
	std::vector<Record> records;
	std::string error;
	if (!read_pcap(argv[1], &records, &error)) {
		std::fprintf(stderr, "stream_check: %s\n", error.c_str());
		return 1;
	}
	const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
	const std::size_t size = std::strtoul(argv[3], nullptr, 0);
	const std::string stream = tcp_peer_file::http_header(size) + tcp_peer_file::file_of(size);
	// The server's first sequence number on each of the board's ports.
	std::map<std::uint16_t, std::uint32_t> isn;
	unsigned long segments = 0, shown = 0, hidden = 0;
	for (const Record &r : records) {
		TcpSeen t;
		if (!parse_tcp(r.frame, &t) || t.sport != port)
			continue;
		// The board takes the first sequence number only from a SYN-ACK
		// whose sums hold.
		if (t.flags & 0x02) {
			if (sums_good(r.frame))
				isn[t.dport] = t.seq;
			continue;
		}
		auto it = isn.find(t.dport);
		if (!t.len || it == isn.end())
			continue;
		// A segment outside the stream belongs to an earlier connection
		// from the same port of the board (a late resend).
		std::size_t at = t.seq - it->second - 1;
		if (at > stream.size() || t.len > stream.size() - at)
			continue;
		segments++;
		if (!stream.compare(at, t.len, reinterpret_cast<const char *>(t.data), t.len))
			continue;
		(sums_good(r.frame) ? hidden : shown)++;
	}
	std::printf("stream_check: %lu data segments, %lu damaged with a checksum that shows it, %lu damaged with good "
		    "checksums\n",
		    segments, shown, hidden);
	return 0;
}
