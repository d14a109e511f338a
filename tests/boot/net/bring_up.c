/*
 * The ports' link state right after bring-up, as a program on musl meets
 * it on the shipped kernel. Both drivers register their devices with the
 * carrier on, as the zeroed device has it; the Rhine probe then turns it
 * off where its PHY has no link, the Korina port's media timer, armed for
 * the next tick by the bring-up, where there is none. So:
 *
 *   bring_up cable  eth0 (Korina) cabled to eth1 (the first Rhine port):
 *                   each port is RUNNING the moment it is up, with its
 *                   carrier, and stays so; its operational state stays
 *                   "unknown" (no carrier change ever moved it)
 *   bring_up none   no wires: eth0 is RUNNING the moment it is up (the
 *                   carrier it registered with), has lost its carrier
 *                   after the timer's first tick, and then reads "down";
 *                   eth1 is never RUNNING
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "musl_check.h"

static int sock;

static int flags_of(const char *name)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	snprintf(r.ifr_name, sizeof(r.ifr_name), "%s", name);
	return ioctl(sock, SIOCGIFFLAGS, &r) ? -errno : (unsigned short)r.ifr_flags;
}

/* The first line of /sys/class/net/NAME/FILE. */
static const char *sys_net(const char *name, const char *file)
{
	static char text[64];
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", name, file);
	int fd = open(path, O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	if (fd >= 0)
		close(fd);
	text[n < 0 ? 0 : n] = 0;
	char *nl = strchr(text, '\n');
	if (nl)
		*nl = 0;
	return text;
}

static void set_up(const char *name)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	snprintf(r.ifr_name, sizeof(r.ifr_name), "%s", name);
	ioctl(sock, SIOCGIFFLAGS, &r);
	r.ifr_flags |= IFF_UP;
	CHECK(!ioctl(sock, SIOCSIFFLAGS, &r), "%s up (errno %d)", name, errno);
}

static void sleep_ms(long ms)
{
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
	nanosleep(&t, NULL);
}

/* What a port shows: running and operstate are not checked where the
 * link watch may or may not have run yet (-1, NULL), the carrier of an
 * unwired port not once the first tick may have come (NULL). */
struct state {
	int running;
	const char *carrier, *operstate;
};

static void check_state(const char *name, const char *when, struct state want)
{
	int flags = flags_of(name);
	char carrier[8], operstate[16];
	snprintf(carrier, sizeof(carrier), "%s", sys_net(name, "carrier"));
	snprintf(operstate, sizeof(operstate), "%s", sys_net(name, "operstate"));
	CHECK(flags >= 0 && (flags & IFF_UP), "%s %s: up: flags %#x", name, when, flags);
	if (want.running >= 0)
		CHECK(!!(flags & IFF_RUNNING) == want.running, "%s %s: %sRUNNING: flags %#x", name, when,
		      want.running ? "" : "not ", flags);
	if (want.carrier)
		CHECK(!strcmp(carrier, want.carrier), "%s %s: carrier %s, expected %s", name, when, carrier,
		      want.carrier);
	if (want.operstate)
		CHECK(!strcmp(operstate, want.operstate), "%s %s: operstate %s, expected %s", name, when, operstate,
		      want.operstate);
}

int main(int argc, char **argv)
{
	int cable = argc > 1 && !strcmp(argv[1], "cable");
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	sock = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sock >= 0, "a UDP socket (errno %d)", errno);

	static const struct {
		const char *name;
		/* right after the bring-up, after the first tick (20 ms), and
		 * once the link watch has run (1.5 s) */
		struct state cable[3], none[3];
	} ports[] = {
		{"eth0",
		 {{1, "1", "unknown"}, {1, "1", "unknown"}, {1, "1", "unknown"}},
		 {{1, NULL, NULL}, {-1, "0", NULL}, {0, "0", "down"}}},
		{"eth1",
		 {{1, "1", "unknown"}, {1, "1", "unknown"}, {1, "1", "unknown"}},
		 {{-1, "0", NULL}, {-1, "0", NULL}, {0, "0", "down"}}},
	};
	static const char *const when[3] = {"right after bring-up", "after the first tick", "a second later"};
	static const long waits[3] = {0, 20, 1500};
	for (unsigned p = 0; p < sizeof(ports) / sizeof(ports[0]); p++) {
		const struct state *want = cable ? ports[p].cable : ports[p].none;
		set_up(ports[p].name);
		for (int i = 0; i < 3; i++) {
			sleep_ms(waits[i]);
			check_state(ports[p].name, when[i], want[i]);
		}
	}
	close(sock);
	return musl_check_finish();
}
