// The packet-writing helpers of classifier and action programs.
//
// A program sees the packet from its link header; what it writes must be
// the buffer's own bytes: a clone may write only the header bytes no other
// head can see, and bytes outside the linear part are written through a
// local copy.

#include "net/filter_tc.h"

#include "checksum.h"
#include "errno.h"
#include "net/csum.h"
#include "net/utils.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

namespace {

constexpr u32 BPF_F_RECOMPUTE_CSUM = 0x1, BPF_F_HDR_FIELD_MASK = 0xf, BPF_F_PSEUDO_HDR = 0x10;
constexpr u32 TC_MAX_OFFSET = 0xffff, TC_MAX_STORE = 16;

// Offsets of programs are from the link header; the buffer's helpers count
// from data.
int tc_data_offset(const skbuff *skb, u32 offset)
{
	return static_cast<int>(offset) - static_cast<int>(skb->data - skb_mac_header(skb));
}

// A clone may not write bytes up to end (from data) that another head
// shares.
bool skb_region_not_writable(const skbuff *skb, int end)
{
	return skb_cloned(skb) && (end < 0 || !skb_clone_writable(skb, static_cast<unsigned int>(end)));
}

// The len bytes at off for writing: in place, or in buf to be stored back.
void *tc_writable_bytes(skbuff *skb, int off, u32 len, void *buf)
{
	if (skb_region_not_writable(skb, off + static_cast<int>(len)))
		return nullptr;
	if (off < -static_cast<int>(skb_headroom(skb)))
		return nullptr;
	if (off < 0)
		return off + static_cast<int>(len) <= static_cast<int>(skb_headlen(skb)) ? skb->data + off : nullptr;
	return skb_header_pointer(skb, off, static_cast<int>(len), buf);
}

int tc_write_back(skbuff *skb, int off, const void *ptr, const void *buf, u32 len)
{
	if (ptr != buf)
		return 0;
	return skb_store_bits(skb, off, buf, static_cast<int>(len)) < 0 ? -EFAULT : 0;
}

// The 16-bit checksum field at offset for writing; *off its place from
// data. None when it is out of reach or shared.
u16 *tc_csum_field(skbuff *skb, u32 offset, int *off, u16 *buf)
{
	if (offset > TC_MAX_OFFSET)
		return nullptr;
	*off = tc_data_offset(skb, offset);
	return static_cast<u16 *>(tc_writable_bytes(skb, *off, sizeof(*buf), buf));
}

u64 tc_store_bytes_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	return static_cast<u64>(static_cast<s64>(
		tc_skb_store_bytes(reinterpret_cast<skbuff *>(static_cast<uintptr_t>(r1)), static_cast<u32>(r2),
				   reinterpret_cast<const void *>(static_cast<uintptr_t>(r3)), static_cast<u32>(r4), r5)));
}

u64 tc_l3_csum_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	return static_cast<u64>(static_cast<s64>(
		tc_skb_l3_csum_replace(reinterpret_cast<skbuff *>(static_cast<uintptr_t>(r1)), static_cast<u32>(r2), r3, r4, r5)));
}

u64 tc_l4_csum_call(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	return static_cast<u64>(static_cast<s64>(
		tc_skb_l4_csum_replace(reinterpret_cast<skbuff *>(static_cast<uintptr_t>(r1)), static_cast<u32>(r2), r3, r4, r5)));
}

const bpf_helper_prototype tc_store_bytes_proto = {
	tc_store_bytes_call,
	BPF_RET_INTEGER,
	{BPF_ARG_PTR_TO_CTX, BPF_ARG_ANYTHING, BPF_ARG_PTR_TO_STACK, BPF_ARG_CONST_STACK_SIZE, BPF_ARG_ANYTHING}};
const bpf_helper_prototype tc_l3_csum_proto = {
	tc_l3_csum_call,
	BPF_RET_INTEGER,
	{BPF_ARG_PTR_TO_CTX, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING}};
const bpf_helper_prototype tc_l4_csum_proto = {
	tc_l4_csum_call,
	BPF_RET_INTEGER,
	{BPF_ARG_PTR_TO_CTX, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING}};

}  // namespace

int tc_skb_store_bytes(skbuff *skb, u32 offset, const void *from, u32 len, u64 flags)
{
	if (offset > TC_MAX_OFFSET || len > TC_MAX_STORE)
		return -EFAULT;
	int off = tc_data_offset(skb, offset);
	u8 buf[TC_MAX_STORE];
	auto *ptr = static_cast<u8 *>(tc_writable_bytes(skb, off, len, buf));
	if (!ptr)
		return -EFAULT;
	bool recompute = flags & BPF_F_RECOMPUTE_CSUM;
	if (recompute) {
		if (skb->checksum_state == CHECKSUM_COMPLETE)
			skb->csum = csum_sub(skb->csum, csum_partial(ptr, static_cast<int>(len), 0));
		else if (skb->checksum_state == CHECKSUM_PARTIAL &&
			 skb->csum_start < static_cast<unsigned int>(skb->data - skb->head))
			skb->checksum_state = CHECKSUM_NONE;
	}
	memcpy(ptr, from, len);
	if (recompute && skb->checksum_state == CHECKSUM_COMPLETE)
		skb->csum = csum_add(skb->csum, csum_partial(ptr, static_cast<int>(len), 0));
	return tc_write_back(skb, off, ptr, buf, len);
}

int tc_skb_l3_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags)
{
	int off;
	u16 buf;
	u16 *ptr = tc_csum_field(skb, offset, &off, &buf);
	if (!ptr)
		return -EFAULT;
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 2:
		csum_replace4(ptr, static_cast<u32>(from & 0xffff), static_cast<u32>(to & 0xffff));
		break;
	case 4:
		csum_replace4(ptr, static_cast<u32>(from), static_cast<u32>(to));
		break;
	default:
		return -EINVAL;
	}
	return tc_write_back(skb, off, ptr, &buf, sizeof(buf));
}

int tc_skb_l4_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags)
{
	int off;
	u16 buf;
	u16 *ptr = tc_csum_field(skb, offset, &off, &buf);
	if (!ptr)
		return -EFAULT;
	bool pseudo = flags & BPF_F_PSEUDO_HDR;
	switch (flags & BPF_F_HDR_FIELD_MASK) {
	case 2:
		inet_proto_csum_replace4(ptr, skb, static_cast<u32>(from & 0xffff), static_cast<u32>(to & 0xffff), pseudo);
		break;
	case 4:
		inet_proto_csum_replace4(ptr, skb, static_cast<u32>(from), static_cast<u32>(to), pseudo);
		break;
	default:
		return -EINVAL;
	}
	return tc_write_back(skb, off, ptr, &buf, sizeof(buf));
}

const bpf_helper_prototype *tc_helper_proto(int func_id)
{
	switch (func_id) {
	case 9:
		return &tc_store_bytes_proto;
	case 10:
		return &tc_l3_csum_proto;
	case 11:
		return &tc_l4_csum_proto;
	default:
		return sk_filter_helper_proto(func_id);
	}
}

}  // namespace quarn
