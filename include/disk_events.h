// Disk events: removable media report a media change (0x1) and an eject
// request (0x2) through their driver's check_events. A disk whose driver
// has that operation keeps an events state: it is polled at an interval
// (its own, or block.events_dfl_poll_msecs for events it does not report
// by itself), remembers what is pending until taken, and tells user space
// with "change" uevents.
#pragma once

#include "genhd.h"
#include "mutex.h"
#include "spinlock.h"
#include "workqueue.h"

namespace quarn {

struct disk_events_state {
	list_link node;		// on the list of all states
	gendisk *disk;
	spinlock_t lock;
	mutex block_mutex;
	int block;		// polling runs only at 0
	unsigned int pending;	// seen, not yet taken
	unsigned int clearing;	// to clear at the next check
	long poll_msecs;	// -1: the default
	delayed_work dwork;
};

// The default poll interval in milliseconds (0: no polling).
extern unsigned long disk_events_dfl_poll_msecs;

// add_disk: the state (a disk whose driver has check_events), and its
// registration at the end; del_gendisk: its removal; the disk's release
// frees it.
void disk_alloc_events(gendisk *disk);
void disk_add_events(gendisk *disk);
void disk_del_events(gendisk *disk);
void disk_release_events(gendisk *disk);
// The poll interval in ticks (0: none).
unsigned long disk_events_poll_jiffies(gendisk *disk);
// The events text ("media_change eject_request\n").
long disk_events_text(char *buf, unsigned int events);
// Sets the default interval and rechecks every disk (the parameter's
// store): 0 or an error.
int disk_events_set_dfl_poll_msecs(char *val);

}  // namespace quarn
