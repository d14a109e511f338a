// mkinitramfs: build the kernel's initial root archive, a "newc" cpio
// archive compressed as an xz stream with a CRC32 check.
//
//   mkinitramfs -o OUT [--no-xz] [--list FILE]... [ENTRY]...
//
// An ENTRY on the command line is ARCHIVE_PATH=SOURCE, where SOURCE is a host
// file (copied with its permission bits), a host directory (added with
// everything below it), or a device node c:MAJOR:MINOR[:MODE] or
// b:MAJOR:MINOR[:MODE] (mode in octal, default 0600).
//
// A list file holds one entry per line (blank lines and lines starting with
// '#' are skipped):
//   file  PATH HOSTFILE [MODE [UID GID]]
//   dir   PATH [MODE [UID GID]]
//   nod   PATH MODE UID GID c|b MAJOR MINOR
//   slink PATH TARGET [MODE [UID GID]]
//   tree  PATH HOSTDIR
//
// Archive paths are stored without a leading '/'. Missing parent
// directories are added (mode 0755) before their first child. Times are 0
// and inode numbers count from 1 in entry order, so the same input always
// gives the same archive.
#include <lzma.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string &text)
{
	std::cerr << "mkinitramfs: " << text << "\n";
	std::exit(1);
}

struct entry {
	std::string path;  // inside the archive, no leading '/'
	uint32_t mode = 0;  // type and permission bits
	uint32_t uid = 0, gid = 0;
	uint32_t rdev_major = 0, rdev_minor = 0;
	std::string data;  // file contents or link target
};

class archive {
public:
	void add(entry e)
	{
		e.path = normalise(e.path);
		if (e.path.empty())
			return;  // the root itself exists already
		add_parents(e.path);
		auto it = index_.find(e.path);
		if (it != index_.end()) {
			// A later entry for the same path replaces the earlier one in
			// its place (an explicit dir entry overrides an implied parent).
			entries_[it->second] = std::move(e);
			return;
		}
		index_[e.path] = entries_.size();
		entries_.push_back(std::move(e));
	}

	std::string cpio() const
	{
		std::string out;
		uint32_t ino = 1;
		for (const entry &e : entries_)
			write_record(out, e, ino++);
		entry trailer;
		trailer.path = "TRAILER!!!";
		write_record(out, trailer, 0);
		// Pad the archive to a multiple of 512 bytes, as cpio does.
		out.append((512 - out.size() % 512) % 512, '\0');
		return out;
	}

	static std::string normalise(const std::string &path)
	{
		std::vector<std::string> parts;
		std::stringstream in(path);
		std::string part;
		while (std::getline(in, part, '/')) {
			if (part.empty() || part == ".")
				continue;
			if (part == "..")
				fail("'..' is not allowed in archive path " + path);
			parts.push_back(part);
		}
		std::string out;
		for (const auto &p : parts)
			out += (out.empty() ? "" : "/") + p;
		return out;
	}

private:
	void add_parents(const std::string &path)
	{
		size_t slash = 0;
		while ((slash = path.find('/', slash)) != std::string::npos) {
			std::string parent = path.substr(0, slash);
			if (!index_.count(parent)) {
				entry d;
				d.path = parent;
				d.mode = S_IFDIR | 0755;
				index_[parent] = entries_.size();
				entries_.push_back(d);
			}
			slash++;
		}
	}

	static void hex8(std::string &out, uint32_t value)
	{
		char buf[9];
		std::snprintf(buf, sizeof(buf), "%08X", value);
		out += buf;
	}

	static void write_record(std::string &out, const entry &e, uint32_t ino)
	{
		out += "070701";
		hex8(out, ino);
		hex8(out, e.mode);
		hex8(out, e.uid);
		hex8(out, e.gid);
		hex8(out, S_ISDIR(e.mode) ? 2 : 1);  // nlink
		hex8(out, 0);  // mtime
		hex8(out, static_cast<uint32_t>(e.data.size()));
		hex8(out, 0);  // devmajor
		hex8(out, 0);  // devminor
		hex8(out, e.rdev_major);
		hex8(out, e.rdev_minor);
		hex8(out, static_cast<uint32_t>(e.path.size() + 1));
		hex8(out, 0);  // check
		out += e.path;
		out += '\0';
		out.append((4 - out.size() % 4) % 4, '\0');
		out += e.data;
		out.append((4 - out.size() % 4) % 4, '\0');
	}

	std::vector<entry> entries_;
	std::map<std::string, size_t> index_;
};

std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		fail("cannot read " + path.string() + ": " + std::strerror(errno));
	std::ostringstream data;
	data << in.rdbuf();
	return data.str();
}

uint32_t parse_number(const std::string &text, int base, const std::string &what)
{
	char *end = nullptr;
	errno = 0;
	unsigned long value = std::strtoul(text.c_str(), &end, base);
	if (text.empty() || *end || errno || value > 0xFFFFFFFFul)
		fail("bad " + what + " '" + text + "'");
	return static_cast<uint32_t>(value);
}

void add_host_file(archive &ar, const std::string &path, const fs::path &host, int mode = -1,
		   uint32_t uid = 0, uint32_t gid = 0)
{
	struct stat st;
	if (lstat(host.c_str(), &st) != 0)
		fail("cannot stat " + host.string() + ": " + std::strerror(errno));
	entry e;
	e.path = path;
	e.uid = uid;
	e.gid = gid;
	uint32_t perm = mode >= 0 ? static_cast<uint32_t>(mode) : (st.st_mode & 07777);
	if (S_ISLNK(st.st_mode)) {
		e.mode = S_IFLNK | (mode >= 0 ? perm : 0777);
		e.data = fs::read_symlink(host).string();
	} else if (S_ISREG(st.st_mode)) {
		e.mode = S_IFREG | perm;
		e.data = read_file(host);
	} else {
		fail(host.string() + " is neither a file nor a symbolic link");
	}
	ar.add(std::move(e));
}

void add_host_tree(archive &ar, const std::string &path, const fs::path &host)
{
	struct stat st;
	if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
		fail(host.string() + " is not a directory");
	entry d;
	d.path = path;
	d.mode = S_IFDIR | (st.st_mode & 07777);
	ar.add(d);
	std::vector<fs::path> children;
	for (const auto &child : fs::directory_iterator(host))
		children.push_back(child.path());
	std::sort(children.begin(), children.end());  // stable archive order
	for (const auto &child : children) {
		std::string sub = path + "/" + child.filename().string();
		if (fs::is_directory(fs::symlink_status(child)))
			add_host_tree(ar, sub, child);
		else
			add_host_file(ar, sub, child);
	}
}

void add_device(archive &ar, const std::string &path, const std::string &spec)
{
	// c:MAJOR:MINOR[:MODE] or b:MAJOR:MINOR[:MODE]
	std::vector<std::string> f;
	std::stringstream in(spec);
	std::string part;
	while (std::getline(in, part, ':'))
		f.push_back(part);
	if (f.size() < 3 || f.size() > 4)
		fail("bad device node '" + spec + "'");
	entry e;
	e.path = path;
	e.mode = (f[0] == "c" ? S_IFCHR : S_IFBLK) |
		 (f.size() == 4 ? parse_number(f[3], 8, "mode") : 0600);
	e.rdev_major = parse_number(f[1], 10, "major");
	e.rdev_minor = parse_number(f[2], 10, "minor");
	ar.add(std::move(e));
}

void add_argument(archive &ar, const std::string &arg)
{
	size_t eq = arg.find('=');
	if (eq == std::string::npos || eq == 0)
		fail("entry '" + arg + "' is not ARCHIVE_PATH=SOURCE");
	std::string path = arg.substr(0, eq), source = arg.substr(eq + 1);
	if (source.size() > 2 && (source[0] == 'c' || source[0] == 'b') && source[1] == ':') {
		add_device(ar, path, source);
		return;
	}
	if (fs::is_directory(source))
		add_host_tree(ar, path, source);
	else
		add_host_file(ar, path, source);
}

void add_list(archive &ar, const std::string &list)
{
	std::ifstream in(list);
	if (!in)
		fail("cannot read list " + list);
	std::string line;
	int lineno = 0;
	while (std::getline(in, line)) {
		lineno++;
		std::istringstream words(line);
		std::vector<std::string> w;
		for (std::string word; words >> word;)
			w.push_back(word);
		if (w.empty() || w[0][0] == '#')
			continue;
		auto where = list + ":" + std::to_string(lineno);
		auto need = [&](size_t lo, size_t hi) {
			if (w.size() < lo || w.size() > hi)
				fail(where + ": wrong number of fields for '" + w[0] + "'");
		};
		auto owner = [&](size_t at, entry &e) {
			if (w.size() > at + 1) {
				e.uid = parse_number(w[at], 10, "uid");
				e.gid = parse_number(w[at + 1], 10, "gid");
			}
		};
		if (w[0] == "file") {
			need(3, 6);
			int mode = w.size() > 3 ? static_cast<int>(parse_number(w[3], 8, "mode")) : -1;
			uint32_t uid = w.size() > 5 ? parse_number(w[4], 10, "uid") : 0;
			uint32_t gid = w.size() > 5 ? parse_number(w[5], 10, "gid") : 0;
			add_host_file(ar, w[1], w[2], mode, uid, gid);
		} else if (w[0] == "dir") {
			need(2, 5);
			entry e;
			e.path = w[1];
			e.mode = S_IFDIR | (w.size() > 2 ? parse_number(w[2], 8, "mode") : 0755);
			owner(3, e);
			ar.add(e);
		} else if (w[0] == "nod") {
			need(8, 8);
			entry e;
			e.path = w[1];
			if (w[5] != "c" && w[5] != "b")
				fail(where + ": device type must be c or b");
			e.mode = (w[5] == "c" ? S_IFCHR : S_IFBLK) | parse_number(w[2], 8, "mode");
			e.uid = parse_number(w[3], 10, "uid");
			e.gid = parse_number(w[4], 10, "gid");
			e.rdev_major = parse_number(w[6], 10, "major");
			e.rdev_minor = parse_number(w[7], 10, "minor");
			ar.add(e);
		} else if (w[0] == "slink") {
			need(3, 6);
			entry e;
			e.path = w[1];
			e.data = w[2];
			e.mode = S_IFLNK | (w.size() > 3 ? parse_number(w[3], 8, "mode") : 0777);
			owner(4, e);
			ar.add(e);
		} else if (w[0] == "tree") {
			need(3, 3);
			add_host_tree(ar, w[1], w[2]);
		} else {
			fail(where + ": unknown entry type '" + w[0] + "'");
		}
	}
}

std::string xz_compress(const std::string &raw)
{
	// The dictionary need not exceed the data: the kernel's decoder
	// allocates the whole dictionary the stream header asks for.
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, 6))
		fail("liblzma: no preset 6");
	uint32_t dict = 4096;
	while (dict < raw.size() && dict < (8u << 20))
		dict <<= 1;
	opt.dict_size = dict;
	lzma_filter filters[] = {
		{LZMA_FILTER_LZMA2, &opt},
		{LZMA_VLI_UNKNOWN, nullptr},
	};
	std::string out(lzma_stream_buffer_bound(raw.size()), '\0');
	size_t out_pos = 0;
	lzma_ret ret = lzma_stream_buffer_encode(
		filters, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t *>(raw.data()),
		raw.size(), reinterpret_cast<uint8_t *>(out.data()), &out_pos, out.size());
	if (ret != LZMA_OK)
		fail("liblzma: compression failed (" + std::to_string(ret) + ")");
	out.resize(out_pos);
	return out;
}

// The usage: on stdout with status 0 when asked for (--help), else on
// stderr with status 1.
[[noreturn]] void usage(bool asked = false)
{
	(asked ? std::cout : std::cerr)
		<< "usage: mkinitramfs -o OUT [--no-xz] [--list FILE]... [ARCHIVE_PATH=SOURCE]...\n"
		   "  writes a \"newc\" cpio archive, xz-compressed with a CRC32 check unless\n"
		   "  --no-xz; reproducible (times 0, owner 0 unless given). SOURCE is a host\n"
		   "  file, a host directory (added recursively) or a device node\n"
		   "  c:MAJOR:MINOR[:MODE] or b:...; a --list FILE holds file, dir, nod, slink\n"
		   "  and tree lines\n";
	std::exit(asked ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv)
{
	archive ar;
	std::string output;
	bool compress = true;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if (arg == "-o" || arg == "--output") {
			if (++i >= argc)
				usage();
			output = argv[i];
		} else if (arg == "--list") {
			if (++i >= argc)
				usage();
			add_list(ar, argv[i]);
		} else if (arg == "--no-xz") {
			compress = false;
		} else if (arg == "-h" || arg == "--help") {
			usage(true);
		} else if (!arg.empty() && arg[0] == '-') {
			fail("unknown option " + arg);
		} else {
			add_argument(ar, arg);
		}
	}
	if (output.empty())
		usage();
	std::string data = ar.cpio();
	if (compress)
		data = xz_compress(data);
	std::string tmp = output + ".tmp";
	{
		std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
		if (!out.write(data.data(), static_cast<std::streamsize>(data.size())))
			fail("cannot write " + tmp);
	}
	if (std::rename(tmp.c_str(), output.c_str()) != 0)
		fail("cannot rename " + tmp + " to " + output + ": " + std::strerror(errno));
	return 0;
}
