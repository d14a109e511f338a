// A run's hold on a file it writes (a NAND image, a capture, the serial
// line's file): a record lock on the whole file, taken with the file open
// and held while this process keeps that descriptor open (the system
// drops it when the process ends, however it ends). Two runs on one image
// would each write their own view over the other's; the second is
// refused, with the holder's process id. mkyaffs takes the same lock.
//
// A record lock belongs to the process: closing any descriptor of the
// same file in it drops the lock, so the holder keeps its descriptor
// open, and opens the file no second time.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

// Locks the file open on fd: exclusive for a writer, shared for a reader.
// True when locked, or when the file is no regular file or its file
// system keeps no locks (nothing to hold then); false when another
// process holds a conflicting lock, with its message in *error: "WHAT
// PATH is in use by process PID" (or "by another process" when the
// holder cannot be named, as one in another pid namespace).
inline bool lock_file(int fd, bool write, const std::string &what, const std::string &path, std::string *error)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return true;
	for (int attempt = 0; attempt < 3; attempt++) {
		struct flock fl {};
		fl.l_type = static_cast<short>(write ? F_WRLCK : F_RDLCK);
		fl.l_whence = SEEK_SET;
		if (fcntl(fd, F_SETLK, &fl) == 0)
			return true;
		if (errno != EACCES && errno != EAGAIN)
			return true;
		// Who holds it; gone meanwhile: try again.
		struct flock holder {};
		holder.l_type = fl.l_type;
		holder.l_whence = SEEK_SET;
		if (fcntl(fd, F_GETLK, &holder) != 0)
			break;
		if (holder.l_type == F_UNLCK)
			continue;
		*error = what + " " + path + " is in use by " +
			 (holder.l_pid > 0 ? "process " + std::to_string(holder.l_pid) : std::string("another process"));
		return false;
	}
	*error = what + " " + path + " is in use by another process";
	return false;
}

// Opens PATH to write it for the run (made when missing), holds it as
// lock_file does, and only then empties it: a file another run holds stays
// as that run writes it. The descriptor, or -1 with *error: the lock's
// message, or "WHAT NAME: " and the system's reason.
inline int open_held_for_writing(const std::string &path, const std::string &what, const std::string &name,
				 std::string *error)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) {
		*error = what + " " + name + ": " + strerror(errno);
		return -1;
	}
	if (!lock_file(fd, true, what, name, error)) {
		close(fd);
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
		*error = what + " " + name + ": " + strerror(errno);
		close(fd);
		return -1;
	}
	return fd;
}

}  // namespace sim
