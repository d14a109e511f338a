/* Traffic control: qdisc and class handles, and the options of this
 * system's disciplines. */
#ifndef QUARN_UAPI_LINUX_PKT_SCHED_H
#define QUARN_UAPI_LINUX_PKT_SCHED_H

#include <linux/types.h>

/* Handles: major in the high 16 bits, minor in the low 16. */
#define TC_H_MAJ_MASK (0xFFFF0000U)
#define TC_H_MIN_MASK (0x0000FFFFU)
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC (0U)
#define TC_H_ROOT (0xFFFFFFFFU)
#define TC_H_INGRESS (0xFFFFFFF1U)


/* A rate (bytes per second) with the link-layer cell it is counted in. */
#define TC_PRIO_MAX 15

struct tc_ratespec {
	unsigned char cell_log;
	__u8 linklayer;
	unsigned short overhead;
	short cell_align;
	unsigned short mpu;
	__u32 rate;
};

/* The fifos' option: the limit (packets, or bytes for bfifo), one u32. */

/* fq_codel's options, each a u32 inside the options attribute. */
enum {
	FQC_ATTR_UNSPEC,
	FQC_ATTR_TARGET,   /* microseconds */
	FQC_ATTR_LIMIT,    /* packets */
	FQC_ATTR_INTERVAL, /* microseconds */
	FQC_ATTR_ECN,
	FQC_ATTR_FLOWS,
	FQC_ATTR_QUANTUM,  /* bytes */
	FQC_ATTR_MAX = FQC_ATTR_QUANTUM
};

/* Options of disciplines this system does not have ("prio" and "cbq"):
 * only what tc's printers for them name, so that it builds; the kernel
 * never reports such a qdisc, and tc never reads these. */
struct tc_prio_qopt {
	int bands;
	__u8 priomap[TC_PRIO_MAX + 1];
};
struct tc_cbq_lssopt {
	unsigned char flags;
};
struct tc_cbq_wrropt {
	unsigned char priority;
	unsigned char cpriority;
	__u32 allot;
	__u32 weight;
};
struct tc_cbq_fopt {
	__u32 split;
};
struct tc_cbq_ovl {
	unsigned char strategy;
};
#define TC_CBQ_MAXPRIO 8
#define TCF_CBQ_LSS_BOUNDED 1
#define TCF_CBQ_LSS_ISOLATED 2
enum { TCA_CBQ_UNSPEC, TCA_CBQ_LSSOPT, TCA_CBQ_WRROPT, TCA_CBQ_FOPT, TCA_CBQ_OVL_STRATEGY, TCA_CBQ_RATE, TCA_CBQ_MAX = TCA_CBQ_RATE };

#endif
