// The capture checker of the network tests: decodes every frame of a
// capture (quarn-sim --capture) field by field and judges it against an
// expectation file.
//
//   wire_check CAPTURE [--board MAC] [--expect FILE]
//
// Prints one line per frame: its number, time in microseconds, direction
// (dir=out from the board's address, dir=in otherwise) and its fields
// (wire_kit.h). Each line of the expectation file is one check:
//
//   WORDS...          the next frame after the last one matched that has
//                     all these fields (key=value)
//   count N WORDS...  exactly N frames of the capture have them (N may be
//                     a range LO..HI)
//   vary              the counts since the last vary were not all equal
//   none WORDS...     no frame of the capture has them
//   same KEY WORDS... the frames matching WORDS all have one value of KEY
//
// A word's value may name a number another frame gave, so that a check can
// judge one frame against another (a sequence number against an earlier
// one, the time between two frames): KEY={NAME} in an ordered check
// remembers the matched frame's KEY as NAME; KEY={NAME+N} (or -N) wants
// NAME plus N, KEY={NAME+LO..HI} anything from NAME+LO to NAME+HI. The key
// t is the frame's time in microseconds; other numbers compare modulo
// 2^32, as sequence numbers do. Checks run before the remembering, so
// "t={t+900000..1100000} t={t}" judges one gap and starts the next.
//
// A plain word is key=value, key!=value (the key with another value), or
// key<N, key>N, key&MASK=V for a number (tcp.data>1288, tcp.tsval&63=0x17).
//
// TCP frames also carry the fields of their connection's course
// (wire_flow.h). The run ends with "N passed, M failed".
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "wire_flow.h"
#include "wire_kit.h"

using namespace wire_kit;

namespace {

std::vector<std::vector<std::string>> frames;
std::vector<std::uint64_t> times;
std::map<std::string, long long> remembered;

// A word KEY={...}: its key, name and, for a check, the range wanted
// relative to the name's value.
struct Relative {
	std::string key, name;
	bool check = false;
	long long low = 0, high = 0;
};

bool relative_of(const std::string &word, Relative *r)
{
	auto eq = word.find('=');
	if (eq == std::string::npos || word.size() < eq + 3 || word[eq + 1] != '{' || word.back() != '}')
		return false;
	r->key = word.substr(0, eq);
	std::string inner = word.substr(eq + 2, word.size() - eq - 3);
	auto sign = inner.find_first_of("+-");
	r->name = inner.substr(0, sign);
	if (sign == std::string::npos)
		return !r->name.empty();
	r->check = true;
	std::string range = inner.substr(sign);
	auto dots = range.find("..");
	r->low = std::stoll(range.substr(0, dots));
	r->high = dots == std::string::npos ? r->low : std::stoll(range.substr(dots + 2));
	return !r->name.empty();
}

// The value of KEY in frame n, if it has one.
bool value_of(std::size_t n, const std::string &key, long long *v)
{
	if (key == "t") {
		*v = static_cast<long long>(times[n]);
		return true;
	}
	std::string prefix = key + "=";
	for (const auto &field : frames[n])
		if (field.compare(0, prefix.size(), prefix) == 0) {
			*v = std::stoll(field.substr(prefix.size()), nullptr, 0);
			return true;
		}
	return false;
}

// Frame n has every plain word of the pattern and every relative one
// holds; with remember set the matched frame's {NAME} words are taken.
bool matches_at(std::size_t n, const std::vector<std::string> &pattern, bool remember = false)
{
	std::vector<std::string> plain;
	std::vector<Relative> relative;
	for (const auto &word : pattern) {
		Relative r;
		if (relative_of(word, &r))
			relative.push_back(r);
		else
			plain.push_back(word);
	}
	if (!matches(frames[n], plain))
		return false;
	for (const Relative &r : relative) {
		long long v;
		if (!value_of(n, r.key, &v))
			return false;
		if (!r.check)
			continue;
		auto base = remembered.find(r.name);
		if (base == remembered.end())
			return false;
		long long diff = v - base->second;
		if (r.key != "t")
			diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(diff));
		if (diff < r.low || diff > r.high)
			return false;
	}
	if (remember)
		for (const Relative &r : relative)
			if (!r.check)
				value_of(n, r.key, &remembered[r.name]);
	return true;
}

std::string joined(const std::vector<std::string> &words, std::size_t from = 0)
{
	std::string s;
	for (std::size_t i = from; i < words.size(); i++)
		s += (s.empty() ? "" : " ") + words[i];
	return s;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: wire_check CAPTURE [--board MAC] [--expect FILE]\n");
		return 2;
	}
	std::string capture = argv[1], expect_file, board = "00:0c:42:00:00:01";
	for (int i = 2; i + 1 < argc; i += 2) {
		std::string opt = argv[i];
		if (opt == "--board")
			board = argv[i + 1];
		else if (opt == "--expect")
			expect_file = argv[i + 1];
		else {
			std::fprintf(stderr, "wire_check: unknown option %s\n", opt.c_str());
			return 2;
		}
	}
	std::vector<Record> records;
	std::string error;
	if (!read_pcap(capture, &records, &error)) {
		std::printf("wire_check: %s\n0 passed, 1 failed\n", error.c_str());
		return 1;
	}
	std::vector<std::vector<std::string>> course = wire_flow::annotate(records);
	for (std::size_t n = 0; n < records.size(); n++) {
		std::vector<std::string> f = decode(records[n].frame);
		f.insert(f.end(), course[n].begin(), course[n].end());
		bool out = records[n].frame.size() >= 12 && mac_text(records[n].frame.data() + 6) == board;
		f.insert(f.begin(), std::string("dir=") + (out ? "out" : "in"));
		std::printf("%zu t=%llu %s\n", n + 1, static_cast<unsigned long long>(records[n].time_us), joined(f).c_str());
		frames.push_back(std::move(f));
		times.push_back(records[n].time_us);
	}
	if (expect_file.empty())
		return 0;
	std::ifstream in(expect_file);
	if (!in) {
		std::printf("wire_check: %s: cannot open\n0 passed, 1 failed\n", expect_file.c_str());
		return 1;
	}
	int passed = 0, failed = 0;
	std::size_t next = 0;  // the first frame an ordered check may take
	std::vector<unsigned long> counted;  // the counts a vary judges
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> w = split_words(line);
		if (w.empty())
			continue;
		bool ok = false;
		std::string detail;
		if (w[0] == "count" && w.size() >= 2) {
			std::vector<std::string> pattern(w.begin() + 2, w.end());
			auto dots = w[1].find("..");
			unsigned long low = std::stoul(w[1]), high = dots == std::string::npos ? low : std::stoul(w[1].substr(dots + 2));
			unsigned long have = 0;
			for (std::size_t n = 0; n < frames.size(); n++)
				have += matches_at(n, pattern);
			ok = have >= low && have <= high;
			detail = "found " + std::to_string(have);
			counted.push_back(have);
		} else if (w[0] == "vary") {
			for (unsigned long c : counted) {
				ok = ok || c != counted.front();
				detail += (detail.empty() ? "counts " : ", ") + std::to_string(c);
			}
			counted.clear();
		} else if (w[0] == "none") {
			std::vector<std::string> pattern(w.begin() + 1, w.end());
			ok = true;
			for (std::size_t n = 0; n < frames.size(); n++)
				if (matches_at(n, pattern)) {
					ok = false;
					detail = "frame " + std::to_string(n + 1);
					break;
				}
		} else if (w[0] == "same" && w.size() >= 2) {
			std::vector<std::string> pattern(w.begin() + 2, w.end());
			std::string key = w[1] + "=", value;
			ok = true;
			int seen = 0;
			for (std::size_t n = 0; n < frames.size(); n++) {
				if (!matches_at(n, pattern))
					continue;
				seen++;
				for (const auto &field : frames[n])
					if (field.compare(0, key.size(), key) == 0) {
						if (value.empty())
							value = field;
						else if (field != value) {
							ok = false;
							detail = value + " then " + field;
						}
					}
			}
			if (!seen) {
				ok = false;
				detail = "no frame matches";
			}
		} else {
			for (std::size_t n = next; n < frames.size(); n++)
				if (matches_at(n, w, true)) {
					ok = true;
					next = n + 1;
					detail = "frame " + std::to_string(n + 1);
					break;
				}
			if (!ok)
				detail = "no frame after " + std::to_string(next) + " matches";
		}
		std::printf("wire_check: %s: %s%s%s\n", ok ? "ok" : "FAIL", joined(w).c_str(), detail.empty() ? "" : " -- ",
			    detail.c_str());
		(ok ? passed : failed)++;
	}
	std::printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
