// The host's side of the board's TCP file movers, run inside the test's
// network namespace over the tap: a small HTTP client and server, a bulk
// sender and receiver for nc, and a telnet client. The file moved is the
// text of `seq 1 1000000` cut to SIZE bytes, which the board's shell makes
// the same way; a transfer passes when every byte arrived in order.
//
//   tcp_peer get ADDRESS PORT PATH SIZE [SPORT [MSS]]
//                                           fetch http://ADDRESS:PORT/PATH,
//                                           from port SPORT, asking for MSS
//   tcp_peer serve ADDRESS PORT SIZE [COUNT]
//                                           answer one HTTP GET with the file,
//                                           or COUNT of them one after another
//   tcp_peer send ADDRESS PORT SIZE         connect and send the file
//   tcp_peer receive ADDRESS PORT SIZE      accept one connection, take the file
//   tcp_peer telnet ADDRESS PORT COMMAND TEXT
//                                           log in, run COMMAND, wait for TEXT
//   tcp_peer flood ADDRESS PORT COUNT       COUNT SYNs from port 42000 of
//                                           10.0.0.100 upwards, hosts that
//                                           never answer (a raw socket)
//
// Connections to the board are retried until it listens; every mode gives
// up after 240 s (serve: 240 s for each connection). Exit 0 on success, 1
// on failure (with the reason).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

time_t deadline;

// What tcp_peer moves: the text of `seq 1 1000000` cut to size bytes,
// which the board's shell makes the same way.
std::string file_of(std::size_t size)
{
	std::string text;
	for (unsigned int i = 1; text.size() < size; i++)
		text += std::to_string(i) + "\n";
	text.resize(size);
	return text;
}

// The header its HTTP server sends first.
std::string http_header(std::size_t size)
{
	return "HTTP/1.0 200 OK\r\nServer: tcp_peer\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
	       "\r\nConnection: close\r\n\r\n";
}

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "tcp_peer: %s\n", what);
	exit(1);
}

sockaddr_in address_of(const char *addr, const char *port)
{
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(atoi(port)));
	if (!inet_aton(addr, &sin.sin_addr))
		fail("bad address");
	return sin;
}

// From any port (sport 0) or from sport; mss 0 leaves the host's own.
int connect_retrying(const sockaddr_in &sin, uint16_t sport = 0, int mss = 0)
{
	while (time(nullptr) < deadline) {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (sport) {
			int one = 1;
			sockaddr_in here{};
			here.sin_family = AF_INET;
			here.sin_port = htons(sport);
			setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
			if (bind(fd, reinterpret_cast<const sockaddr *>(&here), sizeof(here)))
				fail("cannot bind the source port");
		}
		if (mss && setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)))
			fail("cannot set TCP_MAXSEG");
		if (!connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin)))
			return fd;
		close(fd);
		usleep(300000);
	}
	fail("the board never accepted the connection");
}

int listener(const sockaddr_in &sin)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin)) || listen(fd, 8))
		fail("cannot listen");
	return fd;
}

int accept_next(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, static_cast<int>(deadline - time(nullptr)) * 1000) != 1)
		fail("the board never connected");
	int conn = accept(fd, nullptr, nullptr);
	if (conn < 0)
		fail("accept failed");
	return conn;
}

int accept_one(const sockaddr_in &sin)
{
	int fd = listener(sin);
	int conn = accept_next(fd);
	close(fd);
	return conn;
}

// Everything the peer sends until it closes or limit bytes came; a reset
// is a failure.
std::string read_to_end(int fd, size_t limit = ~size_t(0))
{
	std::string data;
	char buf[65536];
	for (;;) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(deadline - time(nullptr)) * 1000) != 1)
			fail("timed out reading");
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0)
			fail(errno == ECONNRESET ? "the board reset the connection" : "read failed");
		if (!n)
			return data;
		data.append(buf, static_cast<size_t>(n));
		if (data.size() >= limit)
			return data;
	}
}

// Whether all of data went; a peer that hangs up makes it false.
bool send_all(int fd, const std::string &data)
{
	for (size_t done = 0; done < data.size();) {
		ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

void write_all(int fd, const std::string &data)
{
	if (!send_all(fd, data))
		fail("write failed");
}

void check_file(const std::string &got, size_t size)
{
	std::string want = file_of(size);
	if (got.size() != size) {
		fprintf(stderr, "tcp_peer: %zu bytes, expected %zu\n", got.size(), size);
		exit(1);
	}
	if (got != want) {
		size_t i = 0;
		while (got[i] == want[i])
			i++;
		fprintf(stderr, "tcp_peer: the bytes differ from offset %zu\n", i);
		exit(1);
	}
}

// The HTTP body after a "200" status line and the headers.
std::string http_body(const std::string &reply)
{
	size_t end = reply.find("\r\n\r\n");
	if (reply.compare(0, 9, "HTTP/1.0 ") && reply.compare(0, 9, "HTTP/1.1 "))
		fail("not an HTTP reply");
	if (reply.compare(9, 3, "200") || end == std::string::npos)
		fail("the reply is not 200 OK");
	return reply.substr(end + 4);
}

// Telnet: the option negotiation (IAC ...) dropped, the text kept.
std::string telnet_text(const std::string &raw)
{
	std::string text;
	for (size_t i = 0; i < raw.size(); i++) {
		unsigned char c = static_cast<unsigned char>(raw[i]);
		if (c != 255) {
			text += raw[i];
			continue;
		}
		if (i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 251)
			i += 2;
		else
			i += 1;
	}
	return text;
}

int telnet(const sockaddr_in &sin, const char *command, const char *want)
{
	int fd = connect_retrying(sin);
	write_all(fd, std::string(command) + "\r\n");
	std::string raw;
	char buf[4096];
	while (telnet_text(raw).find(want) == std::string::npos) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(deadline - time(nullptr)) * 1000) != 1)
			fail("the command's output never came");
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			fail("the session ended before the command's output");
		raw.append(buf, static_cast<size_t>(n));
	}
	write_all(fd, "exit\r\n");
	close(fd);
	printf("tcp_peer: telnet saw \"%s\"\n", want);
	return 0;
}

uint16_t checksum(const unsigned char *p, size_t len, uint32_t sum = 0)
{
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += static_cast<uint32_t>(p[len - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

// SYNs with MSS 1460 from addresses of the tap's subnet that nobody holds:
// the board's SYN-ACKs to them wait for ARP answers that never come.
int flood(const sockaddr_in &to, int count)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	if (fd < 0)
		fail("no raw socket");
	for (int i = 0; i < count; i++) {
		unsigned char p[44] = {};
		uint32_t src = htonl(0x0a000064 + static_cast<uint32_t>(i));
		p[0] = 0x45;
		p[3] = sizeof(p);
		p[6] = 0x40;
		p[8] = 64;
		p[9] = IPPROTO_TCP;
		memcpy(p + 12, &src, 4);
		memcpy(p + 16, &to.sin_addr, 4);
		uint16_t ip_sum = checksum(p, 20);
		p[10] = static_cast<unsigned char>(ip_sum >> 8);
		p[11] = static_cast<unsigned char>(ip_sum);
		unsigned char *t = p + 20;
		t[0] = 42000 >> 8, t[1] = 42000 & 0xFF;
		memcpy(t + 2, &to.sin_port, 2);
		uint32_t seq = htonl(1000000u * static_cast<uint32_t>(i + 1));
		memcpy(t + 4, &seq, 4);
		t[12] = 6 << 4;
		t[13] = 0x02;
		t[14] = 0x72, t[15] = 0x10;
		t[20] = 2, t[21] = 4, t[22] = 0x05, t[23] = 0xb4;
		// The pseudo-header: addresses, protocol, TCP length.
		uint32_t sum = 0;
		for (int j = 12; j < 20; j += 2)
			sum += static_cast<uint32_t>(p[j] << 8 | p[j + 1]);
		sum += IPPROTO_TCP + 24;
		uint16_t tcp_sum = checksum(t, 24, sum);
		t[16] = static_cast<unsigned char>(tcp_sum >> 8);
		t[17] = static_cast<unsigned char>(tcp_sum);
		if (sendto(fd, p, sizeof(p), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != sizeof(p))
			fail("cannot send a SYN");
	}
	close(fd);
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	deadline = time(nullptr) + 240;
	std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "get" && argc >= 6 && argc <= 8) {
		uint16_t sport = argc > 6 ? static_cast<uint16_t>(atoi(argv[6])) : 0;
		int fd = connect_retrying(address_of(argv[2], argv[3]), sport, argc > 7 ? atoi(argv[7]) : 0);
		write_all(fd, std::string("GET /") + argv[4] + " HTTP/1.0\r\n\r\n");
		check_file(http_body(read_to_end(fd)), strtoul(argv[5], nullptr, 0));
		close(fd);
	} else if (mode == "serve" && (argc == 5 || argc == 6)) {
		size_t size = strtoul(argv[4], nullptr, 0);
		unsigned long count = argc == 6 ? strtoul(argv[5], nullptr, 0) : 1;
		std::string header = http_header(size);
		std::string body = file_of(size);
		// One listener for all of them: the board's next fetch never
		// meets a port without one.
		// A board that hangs up on one of them is counted, and the next
		// is served.
		int l = listener(address_of(argv[2], argv[3]));
		unsigned long cut = 0;
		for (unsigned long i = 0; i < count; i++) {
			deadline = time(nullptr) + 240;
			int fd = accept_next(l);
			std::string request;
			char buf[2048];
			while (request.find("\r\n\r\n") == std::string::npos) {
				ssize_t n = read(fd, buf, sizeof(buf));
				if (n <= 0)
					fail("no request");
				request.append(buf, static_cast<size_t>(n));
			}
			if (request.compare(0, 4, "GET "))
				fail("not a GET");
			// The header goes in a segment of its own, as many servers
			// send it: it meets a reader waiting for it.
			if (!send_all(fd, header) || !send_all(fd, body))
				cut++;
			close(fd);
		}
		close(l);
		printf("tcp_peer: served %lu, %lu of them cut by the board\n", count, cut);
		if (cut)
			return 1;
	} else if (mode == "send" && argc == 5) {
		int fd = connect_retrying(address_of(argv[2], argv[3]));
		write_all(fd, file_of(strtoul(argv[4], nullptr, 0)));
		close(fd);
	} else if (mode == "receive" && argc == 5) {
		size_t size = strtoul(argv[4], nullptr, 0);
		int fd = accept_one(address_of(argv[2], argv[3]));
		check_file(read_to_end(fd, size), size);
		close(fd);
	} else if (mode == "telnet" && argc == 6) {
		return telnet(address_of(argv[2], argv[3]), argv[4], argv[5]);
	} else if (mode == "flood" && argc == 5) {
		flood(address_of(argv[2], argv[3]), atoi(argv[4]));
	} else {
		fprintf(stderr,
			"usage: tcp_peer get ADDRESS PORT PATH SIZE [SPORT [MSS]] | serve ADDRESS PORT SIZE [COUNT] |\n"
			"       send ADDRESS PORT SIZE | receive ADDRESS PORT SIZE | telnet ADDRESS PORT COMMAND TEXT |\n"
			"       flood ADDRESS PORT COUNT\n");
		return 2;
	}
	printf("tcp_peer: %s done\n", mode.c_str());
	return 0;
}
