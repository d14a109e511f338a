// A port under the fuzz wire (quarn-sim --korina fuzz:COUNT, or a Rhine
// port's), from a benchmark module in the shipped kernel: the port opens
// (the fuzz source starts with the receiver), takes every fuzzed frame up
// the stack to a packet tap and closes once the source's closing frame
// has arrived, a good frame that says how many came before it. Prints
// "<label> rx fuzz: N frames"; the oopses the console shows are counted
// by run-port-fuzz. Built once per port: FUZZ_MODULE, FUZZ_PORT and
// FUZZ_LABEL name the module, the device and the figure.
#include "../common/bench_module.h"
#include "port_bench.h"

#include "../../tests/boot/korina/korina_frames.h"
#include "jiffies.h"
#include "net/etherdevice.h"
#include "skbuff.h"
#include "timer.h"

#ifndef FUZZ_MODULE
#define FUZZ_MODULE "korina_fuzz_bench"
#define FUZZ_PORT "eth0"
#define FUZZ_LABEL "korina"
#endif

using namespace quarn;

namespace {

bool ended;
unsigned int sent, tapped;

int tap_receive(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	const u8 *f = skb_mac_header(skb);
	unsigned int len = static_cast<unsigned int>(skb->data - f) + skb->len;
	tapped++;
	if (korina_frames::fuzz_end(f, len, &sent))
		ended = true;
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

packet_type_handler tap = {ETH_P_ALL, nullptr, tap_receive, nullptr, nullptr, {}};

void run()
{
	port_bench::with_port_open(FUZZ_PORT, &tap, [](net_device *port) {
		// A frame every 20 us: a million in 20 s of board time.
		u64 until = get_jiffies_64() + msecs_to_jiffies(600000);
		while (!ended && get_jiffies_64() < until)
			msleep(100);
		bench_check(ended, "a good frame still arrives after the fuzz", 1, 0);
		bench_check(tapped > sent / 4, "fuzzed frames went up the stack", sent / 4, tapped);
		printk(FUZZ_LABEL " fuzz: rx_packets %u, rx_errors %u, crc %u, length %u, frame %u, multicast %u\n",
		       port->stats.rx_packets, port->stats.rx_errors, port->stats.rx_crc_errors,
		       port->stats.rx_length_errors, port->stats.rx_frame_errors, port->stats.multicast);
		if (ended)
			printk(FUZZ_LABEL " rx fuzz: %u frames\n", sent);
	});
}

}  // namespace

BENCH_MODULE(FUZZ_MODULE, run);
