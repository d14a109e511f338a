// The spy handlers a wireless driver may put in its table: up to eight
// peer addresses whose link quality is kept from the frames they send,
// and a threshold pair that raises an event when a peer's level crosses
// it. The spy record hangs off the driver's public data (wext_data).
#include "errno.h"
#include "net/iw_handler.h"
#include "net/netdevice.h"
#include "net/sockaddr.h"
#include "string.h"

namespace quarn {

namespace {

constexpr unsigned int SOCKADDR_SIZE = 16, SOCKADDR_DATA = 2;
constexpr u16 ARPHRD_ETHER_FAMILY = 1;
// The threshold record: a socket address, the quality, the low and high
// thresholds.
constexpr unsigned int THRSPY_SIZE = 28, THRSPY_THRESHOLDS = 20;

iw_spy_data *spy_of(const net_device *dev)
{
	auto *pub = static_cast<iw_public_data *>(dev->wext_data);
	return pub ? pub->spy_data : nullptr;
}

void put_sockaddr(u8 *out, const u8 *addr)
{
	memset(out, 0, SOCKADDR_SIZE);
	memcpy(out, &ARPHRD_ETHER_FAMILY, 2);
	memcpy(out + SOCKADDR_DATA, addr, 6);
}

void send_threshold_event(net_device *dev, iw_spy_data *spy, const u8 *address, const iw_quality *wstats)
{
	u8 record[THRSPY_SIZE];
	put_sockaddr(record, address);
	memcpy(record + SOCKADDR_SIZE, wstats, sizeof(*wstats));
	memcpy(record + THRSPY_THRESHOLDS, &spy->spy_thr_low, sizeof(iw_quality));
	memcpy(record + THRSPY_THRESHOLDS + sizeof(iw_quality), &spy->spy_thr_high, sizeof(iw_quality));
	iwreq_data wrqu = {};
	wrqu.data.length = 1;
	wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, reinterpret_cast<const char *>(record));
}

}  // namespace

int iw_handler_set_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	iw_spy_data *spy = spy_of(dev);
	if (!spy)
		return -EOPNOTSUPP;
	spy->spy_number = 0;
	unsigned int n = wrqu->data.length > IW_MAX_SPY ? IW_MAX_SPY : wrqu->data.length;
	for (unsigned int i = 0; i < n; i++)
		memcpy(spy->spy_address[i], extra + i * SOCKADDR_SIZE + SOCKADDR_DATA, 6);
	if (n)
		memset(spy->spy_stat, 0, sizeof(spy->spy_stat));
	spy->spy_number = static_cast<s32>(n);
	return 0;
}

int iw_handler_get_spy(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	iw_spy_data *spy = spy_of(dev);
	if (!spy)
		return -EOPNOTSUPP;
	unsigned int n = static_cast<unsigned int>(spy->spy_number);
	wrqu->data.length = static_cast<u16>(n);
	u8 *out = reinterpret_cast<u8 *>(extra);
	for (unsigned int i = 0; i < n; i++)
		put_sockaddr(out + i * SOCKADDR_SIZE, spy->spy_address[i]);
	memcpy(out + n * SOCKADDR_SIZE, spy->spy_stat, n * sizeof(iw_quality));
	for (unsigned int i = 0; i < n; i++)
		spy->spy_stat[i].updated &= ~IW_QUAL_ALL_UPDATED;
	return 0;
}

int iw_handler_set_thrspy(net_device *dev, iw_request_info *, iwreq_data *, char *extra)
{
	iw_spy_data *spy = spy_of(dev);
	if (!spy)
		return -EOPNOTSUPP;
	memcpy(&spy->spy_thr_low, extra + THRSPY_THRESHOLDS, 2 * sizeof(iw_quality));
	memset(spy->spy_thr_under, 0, sizeof(spy->spy_thr_under));
	return 0;
}

int iw_handler_get_thrspy(net_device *dev, iw_request_info *, iwreq_data *, char *extra)
{
	iw_spy_data *spy = spy_of(dev);
	if (!spy)
		return -EOPNOTSUPP;
	memcpy(extra + THRSPY_THRESHOLDS, &spy->spy_thr_low, 2 * sizeof(iw_quality));
	return 0;
}

void wireless_spy_update(net_device *dev, const u8 *address, const iw_quality *wstats)
{
	iw_spy_data *spy = spy_of(dev);
	if (!spy)
		return;
	int match = -1;
	for (int i = 0; i < spy->spy_number; i++)
		if (!memcmp(address, spy->spy_address[i], 6)) {
			spy->spy_stat[i] = *wstats;
			match = i;
		}
	if (match < 0)
		return;
	// The threshold events are raised on the last match only.
	if (spy->spy_thr_under[match]) {
		if (wstats->level > spy->spy_thr_high.level) {
			spy->spy_thr_under[match] = 0;
			send_threshold_event(dev, spy, address, wstats);
		}
	} else if (wstats->level < spy->spy_thr_low.level) {
		spy->spy_thr_under[match] = 1;
		send_threshold_event(dev, spy, address, wstats);
	}
}

}  // namespace quarn
