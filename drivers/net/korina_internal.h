// The Korina driver's own records (drivers/net/korina.cpp), for the
// driver and the tests that look inside it.
#pragma once

#include "io.h"
#include "net/mii.h"
#include "net/netdevice.h"
#include "timer.h"
#include "workqueue.h"

namespace quarn {

constexpr unsigned int KORINA_NUM_RDS = 64, KORINA_NUM_TDS = 64;
constexpr unsigned int KORINA_RDS_MASK = KORINA_NUM_RDS - 1, KORINA_TDS_MASK = KORINA_NUM_TDS - 1;
constexpr unsigned int KORINA_RBSIZE = 1536;  // one receive buffer

// A descriptor of the DMA engine: four little-endian words.
struct dma_desc {
	u32 control;
	u32 ca;     // the buffer's physical address
	u32 devcs;  // the MAC's status of the frame
	u32 link;   // the next descriptor's physical address
};
static_assert(sizeof(dma_desc) == 16);

// The private area of the device.
struct korina_state {
	iomem_ptr eth_regs;
	iomem_ptr rx_dma_regs;
	iomem_ptr tx_dma_regs;
	dma_desc *td_ring;  // through the uncached window
	dma_desc *rd_ring;
	skbuff *tx_buffers[KORINA_NUM_TDS];
	skbuff *rx_buffers[KORINA_NUM_RDS];
	unsigned int rx_next_done;
	unsigned int tx_next_done;
	unsigned int tx_chain_head;
	unsigned int tx_chain_tail;
	int tx_chain_state;  // 1: nothing waiting to be handed over; 0: descriptors wait
	unsigned int tx_count;
	int tx_full;
	int rx_irq, tx_irq, ovr_irq, und_irq;
	unsigned int rx_halt_count;
	napi_context napi;
	wheel_timer media_check_timer;
	mii_phy_link mii_if;
	work_struct restart_task;
	net_device *dev;
	int phy_addr;
	void *ring_block;  // the descriptor block as it was allocated
	bool media_unchecked;  // opened, and the media timer has not run since
};

}  // namespace quarn
