/*
 * The JFFS2 node header, for flash_eraseall's -j (clean markers). This
 * system has no JFFS2; the header only lets the tool be built whole.
 */
#ifndef QUARN_UAPI_LINUX_JFFS2_H
#define QUARN_UAPI_LINUX_JFFS2_H

#include <stdint.h>

#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_NODE_ACCURATE 0x2000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000
#define JFFS2_NODETYPE_CLEANMARKER (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 3)

typedef struct {
	uint16_t v16;
} __attribute__((packed)) jint16_t;
typedef struct {
	uint32_t v32;
} __attribute__((packed)) jint32_t;

struct jffs2_unknown_node {
	jint16_t magic;
	jint16_t nodetype;
	jint32_t totlen;
	jint32_t hdr_crc;
};

#endif
