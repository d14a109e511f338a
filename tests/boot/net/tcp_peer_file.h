// What tcp_peer moves, for it and for the checkers of its captures: the
// file (the text of `seq 1 1000000` cut to SIZE bytes, which the board's
// shell makes the same way) and the header its HTTP server sends first.
#pragma once

#include <cstddef>
#include <string>

namespace tcp_peer_file {

inline std::string file_of(std::size_t size)
{
	std::string text;
	for (unsigned int i = 1; text.size() < size; i++)
		text += std::to_string(i) + "\n";
	text.resize(size);
	return text;
}

inline std::string http_header(std::size_t size)
{
	return "HTTP/1.0 200 OK\r\nServer: tcp_peer\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
	       "\r\nConnection: close\r\n\r\n";
}

}  // namespace tcp_peer_file
