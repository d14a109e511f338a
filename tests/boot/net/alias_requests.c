/*
 * Device requests on alias names ("lo:1", "eth0:1"), as a program on musl
 * meets them on the shipped kernel with eth0 cabled to the first Rhine
 * port: every request the device layer serves names the device before
 * the ':', the wireless extensions' range (0x8B00-0x8BFF) too, so an
 * alias gets its device's answer (lo has no wireless handlers and no
 * private request: EOPNOTSUPP; eth0 and eth1, open, their MII requests'
 * answer: EOPNOTSUPP too),
 * and a request that reads an answer hands the name back as it came.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "musl_check.h"

#define SIOCETHTOOL 0x8946
#define ETHTOOL_GDRVINFO 3
#define SIOCGMIIPHY 0x8947

/* A wireless request: the name, then a payload pointer and length. */
struct iwreq {
	char name[16];
	void *pointer;
	unsigned short length, flags;
	unsigned char pad[8];
};

static int sock;

/* 0 or -errno of the request cmd on name; the request as it came back. */
static int request(unsigned long cmd, const char *name, struct ifreq *out)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	snprintf(r.ifr_name, sizeof(r.ifr_name), "%s", name);
	int ret = ioctl(sock, cmd, &r) ? -errno : 0;
	if (out)
		*out = r;
	return ret;
}

static int wireless(unsigned long cmd, const char *name)
{
	static char payload[64];
	struct iwreq w;
	memset(&w, 0, sizeof(w));
	snprintf(w.name, sizeof(w.name), "%s", name);
	w.pointer = payload;
	w.length = sizeof(payload);
	return ioctl(sock, cmd, &w) ? -errno : 0;
}

static void set_up(const char *name)
{
	struct ifreq r;
	request(SIOCGIFFLAGS, name, &r);
	r.ifr_flags |= IFF_UP;
	CHECK(!ioctl(sock, SIOCSIFFLAGS, &r), "%s up (errno %d)", name, errno);
}

int main(void)
{
	sock = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sock >= 0, "a UDP socket (errno %d)", errno);
	set_up("lo");

	/* The wireless range on a device's name and on its aliases: the same
	 * answer. */
	static const unsigned long commands[] = {0x8B01, 0x8B0F, 0x8B1B, 0x8BE1};
	static const struct {
		const char *device, *alias;
	} names[] = {
		{"lo", "lo:1"},
		{"lo", "lo:alias"},
		{"eth0", "eth0:1"},
		{"eth1", "eth1:0"},
	};
	set_up("eth0");
	set_up("eth1");
	for (unsigned c = 0; c < sizeof(commands) / sizeof(commands[0]); c++)
		for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
			int device = wireless(commands[c], names[i].device);
			int alias = wireless(commands[c], names[i].alias);
			CHECK(device != -ENODEV && alias == device, "%#lx on %s: %d, on %s: %d", commands[c],
			      names[i].device, device, names[i].alias, alias);
		}
	CHECK(wireless(0x8B01, "lo:1") == -EOPNOTSUPP, "get name on lo:1: EOPNOTSUPP");
	CHECK(wireless(0x8B0F, "lo:1") == -EOPNOTSUPP, "get stats on lo:1: EOPNOTSUPP");
	CHECK(wireless(0x8B00, "lo:1") == -EOPNOTSUPP, "commit (a set, by root) on lo:1: EOPNOTSUPP");
	CHECK(wireless(0x8B01, "eth0:1") == -EOPNOTSUPP, "get name on eth0:1: the MII request knows no such command");
	CHECK(wireless(0x8B01, "eth1:1") == -EOPNOTSUPP, "and on eth1:1");
	CHECK(wireless(0x8B01, "nosuch:1") == -ENODEV, "an alias of no device: ENODEV");
	CHECK(wireless(0x8B01, ":1") == -ENODEV, "an alias of the empty name: ENODEV");

	/* The other requests the device layer serves, on an alias: the
	 * device's answer, the alias name back where one is read. */
	static const unsigned long reads[] = {SIOCGIFFLAGS, SIOCGIFMTU,    SIOCGIFINDEX,
					      SIOCGIFTXQLEN, SIOCGIFHWADDR, SIOCGIFMAP};
	for (unsigned c = 0; c < sizeof(reads) / sizeof(reads[0]); c++)
		for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
			struct ifreq d, a;
			int rd = request(reads[c], names[i].device, &d);
			int ra = request(reads[c], names[i].alias, &a);
			CHECK(rd == 0 && ra == 0 && !memcmp(&d.ifr_ifru, &a.ifr_ifru, sizeof(d.ifr_ifru)),
			      "%#lx on %s (%d) and %s (%d): the same answer", reads[c], names[i].device, rd,
			      names[i].alias, ra);
			CHECK(!strcmp(a.ifr_name, names[i].alias), "%#lx hands back the name %s: \"%s\"", reads[c],
			      names[i].alias, a.ifr_name);
		}
	/* Device settings and an MII request on eth0's alias. */
	unsigned int info[49] = {ETHTOOL_GDRVINFO};
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, "eth0:1");
	r.ifr_data = (char *)info;
	CHECK(!ioctl(sock, SIOCETHTOOL, &r), "driver information on eth0:1 (errno %d)", errno);
	CHECK(!strcmp((char *)&info[1], "korina") && !strcmp(r.ifr_name, "eth0:1"), "korina's, the name back: %s, %s",
	      (char *)&info[1], r.ifr_name);
	CHECK(request(SIOCGMIIPHY, "eth0:1", &r) == 0 && !strcmp(r.ifr_name, "eth0:1"),
	      "the PHY's address on eth0:1, the name back: \"%s\"", r.ifr_name);
	CHECK(request(SIOCGIFFLAGS, "nosuch:1", NULL) == -ENODEV, "flags of an alias of no device: ENODEV");
	close(sock);
	return musl_check_finish();
}
