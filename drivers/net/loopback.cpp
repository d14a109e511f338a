// The loopback device "lo": every frame given to it for transmission is
// received again at once, through the receive path of a real driver. It
// carries Ethernet headers but is a loopback-type interface with a 64 KiB
// MTU and every segmentation offload, so that large packets pass whole,
// and it has no queue (queue length 0: the noqueue object).
//
// The statistics are one packet and one byte count (one processor); both
// directions report them.
#include "errno.h"
#include "irqflags.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net_namespace.h"
#include "panic.h"
#include "percpu.h"

namespace quarn {

namespace {

constexpr u16 ARPHRD_LOOPBACK = 772;

struct loopback_stats {
	u64 packets;
	u64 bytes;
};
static_assert(sizeof(loopback_stats) == 16);

loopback_stats *lo_stats(const net_device *dev) { return static_cast<loopback_stats *>(dev->midlayer_private); }

int loopback_xmit(skbuff *skb, net_device *dev)
{
	skb_orphan(skb);
	// The packet keeps its route while it loops: a counted reference.
	skb_dst_force(skb);
	skb->protocol = eth_type_trans(skb, dev);
	u32 len = skb->len;
	if (netif_rx(skb) == NET_RX_SUCCESS) {
		loopback_stats *stats = lo_stats(dev);
		stats->bytes += len;
		stats->packets++;
	}
	return NETDEV_TX_OK;
}

rtnl_link_stats64 *loopback_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
	unsigned long flags = arch_local_irq_save();
	u64 packets = lo_stats(dev)->packets;
	u64 bytes = lo_stats(dev)->bytes;
	arch_local_irq_restore(flags);
	stats->rx_packets = stats->tx_packets = packets;
	stats->rx_bytes = stats->tx_bytes = bytes;
	return stats;
}

int loopback_dev_init(net_device *dev)
{
	dev->midlayer_private = __alloc_percpu(sizeof(loopback_stats), alignof(loopback_stats));
	return dev->midlayer_private ? 0 : -ENOMEM;
}

void loopback_dev_free(net_device *dev)
{
	dev_net(dev)->loopback_dev = nullptr;
	free_percpu(dev->midlayer_private);
	dev->midlayer_private = nullptr;
	free_netdev(dev);
}

u32 always_on(net_device *) { return 1; }

const ethtool_ops loopback_ethtool_ops = {.link_state_get = always_on};

const netdev_driver_ops loopback_ops = {
	.setup_on_register = loopback_dev_init,
	.transmit_frame = loopback_xmit,
	.set_mac_address = eth_mac_addr,
	.read_stats64 = loopback_get_stats64,
};

constexpr u64 LOOPBACK_CHANGEABLE = NETIF_F_ALL_TSO | NETIF_F_UFO;
constexpr u64 LOOPBACK_FEATURES = NETIF_F_SG | NETIF_F_FRAGLIST | LOOPBACK_CHANGEABLE | NETIF_F_HW_CSUM |
				  NETIF_F_SCTP_CSUM | NETIF_F_RXCSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX |
				  NETIF_F_NETNS_LOCAL | NETIF_F_VLAN_CHALLENGED | NETIF_F_LOOPBACK;
static_assert(LOOPBACK_CHANGEABLE == 0x1B0000 && LOOPBACK_FEATURES == 0x14401B3469);

void loopback_setup(net_device *dev)
{
	dev->mtu = 64 * 1024;
	dev->link_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->private_flags |= priv_flag_live_addr_change;
	dev->private_flags &= ~(priv_flag_xmit_dst_release | priv_flag_xmit_dst_release_perm);
	dev->changeable_features = LOOPBACK_CHANGEABLE;
	dev->features = LOOPBACK_FEATURES;
	dev->tx_queue_len = 0;
	dev->ethtool_ops = &loopback_ethtool_ops;
	dev->header_ops = &eth_header_ops;
	dev->driver_ops = &loopback_ops;
	dev->destructor = loopback_dev_free;
}

}  // namespace

int loopback_net_init(net *ns)
{
	int err = -ENOMEM;
	net_device *dev = alloc_netdev_mqs(0, "lo", 0, loopback_setup, 1, 1);
	if (dev) {
		err = register_netdev(dev);
		if (!err) {
			ns->loopback_dev = dev;
			return 0;
		}
		free_netdev(dev);
	}
	panic("loopback: Failed to register netdevice: %d\n", err);
}

}  // namespace quarn
