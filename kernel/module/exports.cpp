// The kernel's services that loadable modules may call.
#include "../../fs/internal.h"
#include "../../fs/yaffs/yaffs_guts.h"
#include "../../fs/yaffs/yaffs_nand.h"
#include "backing_dev.h"
#include "blk_mq.h"
#include "blkdev_queue.h"
#include "scsi_ioctl.h"
#include "block_dev.h"
#include "buffer_head.h"
#include "bpf.h"
#include "checksum.h"
#include "compiler_support.h"
#include "console.h"
#include "crypto.h"
#include "crypto/aes.h"
#include "dcache.h"
#include "decompress.h"
#include "digest.h"
#include "fs.h"
#include "genhd.h"
#include "mmzone.h"
#include "interrupt.h"
#include "irq.h"
#include "jiffies.h"
#include "module.h"
#include "moduleparam.h"
#include "mtd.h"
#include "net/etherdevice.h"
#include "net/dst.h"
#include "net/fib_rules.h"
#include "net/arp.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/inet_frag.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/route.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/request_sock.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net/tcp.h"
#include "net/scm.h"
#include "net/socket.h"
#include "page.h"
#include "page_gen.h"
#include "panic.h"
#include "pagemap.h"
#include "firmware.h"
#include "gpio.h"
#include "pci.h"
#include "pid.h"
#include "printk.h"
#include "shmem_fs.h"
#include "sched.h"
#include "slab.h"
#include "sort.h"
#include "string.h"
#include "timekeeping.h"
#include "timer.h"
#include "tlbflush.h"
#include "uaccess.h"
#include "vfs.h"
#include "vmalloc.h"
#include "vmscan.h"
#include "vsprintf.h"

namespace quarn {

// Publishes kernel routines and data objects by name so that a loaded module can link to them. The
// loader's simplify_symbols looks up a module's undefined names through find_symbol and stores the
// exported addresses in its symbol table, which the relocations then use. Dropping or renaming a
// line here makes a module that needs the name fail to load with -ENOENT, unless its reference is
// weak. Adding a line matters too: duplicate_exports refuses a module that itself exports a name
// already taken here.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strlen);
// GCC may turn plain assignments and loops into calls to memcpy, memset, memcmp and memmove, so a
// module can need these four even if its source names none of them.
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
// The loader recognises the built-in parameter types by address: kernel_param_type_of compares a
// parameter's ops pointer with &param_ops_int and the like. A module must therefore link to these
// objects; a private copy would be checked as the module's own type.
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
// These count references to a module. delete_module gives -EAGAIN while one beyond the base
// reference is held, so a try_module_get that succeeded needs its module_put before that module
// can be unloaded.
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
// A registered callback hears of MOD_COMING, MOD_LIVE and MOD_GOING. A module that registers one
// has to unregister it in its exit routine, because its text is freed after that routine returns.
EXPORT_SYMBOL_GPL(register_module_notifier);
EXPORT_SYMBOL_GPL(unregister_module_notifier);

// Memory and the processor layer.
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(clear_page);
EXPORT_SYMBOL(copy_page);
// The user copies return the number of bytes left uncopied, not an error code. Zero is success,
// which is why init_module tests the result of copy_from_user directly and supplies -EFAULT
// itself.
EXPORT_SYMBOL(copy_from_user);
EXPORT_SYMBOL(copy_to_user);
EXPORT_SYMBOL(csum_partial);
EXPORT_SYMBOL(local_flush_tlb_all);
// Returns the previous limit, which the caller must put back. The loader does so around its
// instruction cache flush: it keeps the result of set_addr_limit(~0u) and passes it in again
// afterwards.
EXPORT_SYMBOL(set_addr_limit);
// mem_map and contig_page_data are data, not routines. A module's references resolve to the
// address of the kernel's own object, so what it reads or writes there is shared with the rest of
// the kernel.
EXPORT_SYMBOL(mem_map);
EXPORT_SYMBOL(contig_page_data);
EXPORT_SYMBOL(unlock_page);
EXPORT_SYMBOL(reclaim_direct_for_allocation);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vzalloc);
EXPORT_SYMBOL(vfree);

// The compiler's 64-bit division, which module code calls like any other.
EXPORT_SYMBOL(__udivdi3);
// On a 32-bit processor GCC calls __udivdi3 and __umoddi3 for unsigned 64-bit / and %, and
// __divdi3 and __moddi3 for signed ones. A source that merely divides can thus need them without
// naming them.
EXPORT_SYMBOL(__umoddi3);
EXPORT_SYMBOL(__divdi3);
EXPORT_SYMBOL(__moddi3);

// What a flash chip driver and an MTD user call.
EXPORT_SYMBOL(mtd_device_parse_register);
EXPORT_SYMBOL(mtd_device_unregister);
EXPORT_SYMBOL(mtd_erase_callback);
EXPORT_SYMBOL(get_mtd_device);
EXPORT_SYMBOL(get_mtd_device_nm);
EXPORT_SYMBOL(put_mtd_device);
EXPORT_SYMBOL(register_mtd_user);
EXPORT_SYMBOL(unregister_mtd_user);
EXPORT_SYMBOL(mtd_read);
EXPORT_SYMBOL(mtd_write);
EXPORT_SYMBOL(mtd_read_oob);
EXPORT_SYMBOL(mtd_oob_write);
EXPORT_SYMBOL(mtd_erase);
EXPORT_SYMBOL(mtd_block_isbad);
EXPORT_SYMBOL(mtd_block_markbad);
EXPORT_SYMBOL(mtdpart_get_master);

// What a flash file system built as a module calls besides.
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(strnlen);
EXPORT_SYMBOL(get_seconds);
EXPORT_SYMBOL(panic);
EXPORT_SYMBOL(sort);
EXPORT_SYMBOL(_cond_resched);

// Socket buffers and network devices: what a driver and a protocol call.
EXPORT_SYMBOL(__alloc_skb);
EXPORT_SYMBOL(__netdev_alloc_skb);
EXPORT_SYMBOL(kfree_skb);
// Both this and kfree_skb drop a reference. By convention kfree_skb marks a packet as dropped and
// consume_skb one that was used normally, which tools that watch for packet loss rely on.
EXPORT_SYMBOL(consume_skb);
EXPORT_SYMBOL(skb_clone);
EXPORT_SYMBOL(skb_over_panic);
EXPORT_SYMBOL(skb_under_panic);
EXPORT_SYMBOL(__dev_kfree_skb_any);
EXPORT_SYMBOL(alloc_etherdev_mqs);
EXPORT_SYMBOL(free_netdev);
EXPORT_SYMBOL(eth_type_trans);
EXPORT_SYMBOL(dev_add_pack);
// Undoes dev_add_pack. A protocol module has to call it before its exit routine ends, since a
// later packet would be handed to a handler whose text has been freed.
EXPORT_SYMBOL(dev_remove_pack);
EXPORT_SYMBOL(netif_rx);
EXPORT_SYMBOL(dev_queue_xmit_sk);
// TCP's send stamp and retransmission timer, for the TCP benchmark module.
EXPORT_SYMBOL(tcp_skb_stamp);
EXPORT_SYMBOL(tcp_xmit_timer_arm);
EXPORT_SYMBOL(tcp_rtx_synack);
// IPv4 fragments and routing, for the IPv4 benchmark module.
EXPORT_SYMBOL(ip_fragment);
EXPORT_SYMBOL(dst_clone);
EXPORT_SYMBOL(ip_defrag);
EXPORT_SYMBOL(ipv4_frag_table);
EXPORT_SYMBOL(inet_frags_init);
EXPORT_SYMBOL(inet_peer_store_init);
EXPORT_SYMBOL(fib_net_of);
EXPORT_SYMBOL(fib_net_init);
EXPORT_SYMBOL(fib_table_find);
EXPORT_SYMBOL(fib_table_get_or_create);
EXPORT_SYMBOL(fib_table_add_route);
EXPORT_SYMBOL(fib_table_remove_route);
EXPORT_SYMBOL(fib_table_alloc);
EXPORT_SYMBOL(fib_table_lookup);
EXPORT_SYMBOL(fib_table_flush_all);
EXPORT_SYMBOL(fib_table_free_deferred);
EXPORT_SYMBOL(fib_route_lookup);
EXPORT_SYMBOL(__fib_lookup);
EXPORT_SYMBOL(ipv4_rules_ops_of);
EXPORT_SYMBOL(ipv4_rules_net_setup);
EXPORT_SYMBOL(ip_mc_inc_group);
EXPORT_SYMBOL(ip_mc_dec_group);
EXPORT_SYMBOL(ip_mc_group_accepts);
EXPORT_SYMBOL(ip_route_output_flow);
EXPORT_SYMBOL(netif_napi_add);
EXPORT_SYMBOL(netif_napi_del);
EXPORT_SYMBOL(napi_gro_receive);
EXPORT_SYMBOL(napi_gro_flush);
EXPORT_SYMBOL(neigh_table_init);
EXPORT_SYMBOL(neigh_table_clear);
EXPORT_SYMBOL(neigh_lookup);
EXPORT_SYMBOL(__neigh_create);
EXPORT_SYMBOL(neigh_destroy);
EXPORT_SYMBOL(neigh_update);
EXPORT_SYMBOL(neigh_resolve_output);
EXPORT_SYMBOL(neigh_connected_output);
// An address on a port and ARP's table, for the forwarding benchmark.
EXPORT_SYMBOL(arp_tbl);
EXPORT_SYMBOL(ipv4_ifaddr_alloc);
EXPORT_SYMBOL(ipv4_ifaddr_set_lifetime);
EXPORT_SYMBOL(ipv4_addr_insert);
EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
EXPORT_SYMBOL(dev_new_index);
EXPORT_SYMBOL(list_netdevice);
EXPORT_SYMBOL(unlist_netdevice);
EXPORT_SYMBOL(netdev_core_init);
EXPORT_SYMBOL(netdev_boot_phase);
EXPORT_SYMBOL(init_net);
EXPORT_SYMBOL(__local_bh_enable_ip);
EXPORT_SYMBOL(register_netdev);
EXPORT_SYMBOL(unregister_netdev);
EXPORT_SYMBOL(dev_get_by_name);
EXPORT_SYMBOL(dev_open);
EXPORT_SYMBOL(dev_close);
EXPORT_SYMBOL(netif_carrier_on);
EXPORT_SYMBOL(netif_carrier_off);
EXPORT_SYMBOL(qdisc_create_dflt);
EXPORT_SYMBOL(qdisc_destroy);
EXPORT_SYMBOL(fq_codel_qdisc_ops);

// Sockets: what a protocol family calls to make, queue, wait for and
// release its socks, and the user copies of its options.
EXPORT_SYMBOL(sock_register);
EXPORT_SYMBOL(sock_create_kern);
// TCP's SYN-flood policy, which a board's flood test or benchmark sets.
EXPORT_SYMBOL(sysctl_tcp_syncookies);
EXPORT_SYMBOL(sock_release);
EXPORT_SYMBOL(sock_unregister);
EXPORT_SYMBOL(sock_from_file);
EXPORT_SYMBOL(proto_register);
EXPORT_SYMBOL(proto_unregister);
EXPORT_SYMBOL(sk_alloc);
EXPORT_SYMBOL(sock_init_data);
EXPORT_SYMBOL(sk_common_release);
EXPORT_SYMBOL(lock_sock_nested);
EXPORT_SYMBOL(release_sock);
EXPORT_SYMBOL(__sk_mem_reclaim);
EXPORT_SYMBOL(sock_alloc_send_skb);
EXPORT_SYMBOL(sock_queue_rcv_skb);
EXPORT_SYMBOL(sock_recv_errqueue);
EXPORT_SYMBOL(__sock_recv_ts_and_drops);
EXPORT_SYMBOL(sk_stream_error);
EXPORT_SYMBOL(__skb_recv_datagram);
EXPORT_SYMBOL(skb_free_datagram);
EXPORT_SYMBOL(skb_copy_datagram_iter);
EXPORT_SYMBOL(skb_copy_datagram_from_iter);
EXPORT_SYMBOL(datagram_poll);
EXPORT_SYMBOL(skb_dequeue);
EXPORT_SYMBOL(skb_queue_purge);
EXPORT_SYMBOL(__scm_send);
EXPORT_SYMBOL(__scm_destroy);
EXPORT_SYMBOL(scm_detach_fds);
EXPORT_SYMBOL(put_cmsg);
EXPORT_SYMBOL(put_pid);
EXPORT_SYMBOL(reqsk_listen_table_alloc);
EXPORT_SYMBOL(reqsk_listen_queue_teardown);
// Stock refusals for a protocol's operation table: a family that lacks the operation puts these
// addresses in its table instead of null pointers.
EXPORT_SYMBOL(sock_no_socketpair);
EXPORT_SYMBOL(sock_no_accept);
EXPORT_SYMBOL(sock_no_mmap);
EXPORT_SYMBOL(__get_user_4);
EXPORT_SYMBOL(__put_user_4);

// Interrupt lines and time, as a driver holds its line off and waits.
EXPORT_SYMBOL(disable_irq);
// Disables nest: a line turned off twice by disable_irq stays off until enable_irq has been called
// twice.
EXPORT_SYMBOL(enable_irq);
// On a 32-bit processor a 64-bit counter takes two loads. This routine returns a consistent value,
// where a direct read could mix the halves of two different ticks.
EXPORT_SYMBOL(get_jiffies_64);
EXPORT_SYMBOL(msecs_to_jiffies);
EXPORT_SYMBOL(msleep);

// The PCI core and the board's controller: a board's own scan and its
// drivers.
EXPORT_SYMBOL(pci_find_next_bus);
EXPORT_SYMBOL(pci_get_device);
EXPORT_SYMBOL(pci_dev_put);
// Stopping the bus detaches its drivers and comes before pci_remove_root_bus, which takes the
// devices themselves away.
EXPORT_SYMBOL(pci_stop_root_bus);
EXPORT_SYMBOL(pci_remove_root_bus);
EXPORT_SYMBOL(pci_host_scan_controller);
EXPORT_SYMBOL(pci_fixup_irqs);
EXPORT_SYMBOL(pci_common_swizzle);
EXPORT_SYMBOL(pci_host_map_irq);
EXPORT_SYMBOL(gpio_to_desc);
EXPORT_SYMBOL(gpio_set_value);
EXPORT_SYMBOL(request_firmware_direct);
EXPORT_SYMBOL(release_firmware);

// Consoles.
EXPORT_SYMBOL(console_drivers);
EXPORT_SYMBOL(register_console);
EXPORT_SYMBOL(unregister_console);
EXPORT_SYMBOL(console_stop);
EXPORT_SYMBOL(console_start);

// Files and file systems.
EXPORT_SYMBOL(fput);
EXPORT_SYMBOL(file_run_delayed_final_puts);
EXPORT_SYMBOL(alloc_file);
EXPORT_SYMBOL(vfs_read);
EXPORT_SYMBOL(generic_file_llseek);
EXPORT_SYMBOL(generic_file_read_iter);
EXPORT_SYMBOL(file_ra_state_init);
EXPORT_SYMBOL(shmem_file_create);
EXPORT_SYMBOL(vfs_notify_path);
EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(unregister_filesystem);
EXPORT_SYMBOL(mount_nodev);
EXPORT_SYMBOL(kill_anon_super);
EXPORT_SYMBOL(vfs_kern_mount);
EXPORT_SYMBOL(kern_unmount);
EXPORT_SYMBOL(mntget);
EXPORT_SYMBOL(new_inode);
EXPORT_SYMBOL(inode_init_owner);
EXPORT_SYMBOL(get_next_ino);
EXPORT_SYMBOL(d_make_root);
EXPORT_SYMBOL(d_alloc_pseudo);
EXPORT_SYMBOL(d_instantiate);
EXPORT_SYMBOL(bdi_init);
EXPORT_SYMBOL(bdi_destroy);

// Crypto and BPF.
EXPORT_SYMBOL(crypto_alloc_base);
EXPORT_SYMBOL(crypto_destroy_tfm);
EXPORT_SYMBOL_GPL(crypto_aes_expand_key);
EXPORT_SYMBOL(sha_init);
EXPORT_SYMBOL(sha_transform);
EXPORT_SYMBOL(sha_transform_words);
EXPORT_SYMBOL(sha_transform_split);
EXPORT_SYMBOL(sha_fixed_tail_prepare);
EXPORT_SYMBOL(sha_transform_fixed_word1);
EXPORT_SYMBOL(sha_transform_fixed_word1_pair);
EXPORT_SYMBOL_GPL(__bpf_prog_run);

// The xz unpacking of boot data, for a module that unpacks an image of its
// own (and for the unpacking benchmark).
EXPORT_SYMBOL(xz_unpack);

// What a block driver and a user of bios call.
EXPORT_SYMBOL(alloc_pages);
// Must be given the same order that alloc_pages was asked for: order 2 stands for four pages in
// both calls.
EXPORT_SYMBOL(__free_pages);
EXPORT_SYMBOL(strlcpy);
EXPORT_SYMBOL(alloc_disk_node);
EXPORT_SYMBOL(add_disk);
EXPORT_SYMBOL(del_gendisk);
EXPORT_SYMBOL(put_disk);
EXPORT_SYMBOL(blk_init_queue_node);
EXPORT_SYMBOL(blk_cleanup_queue);
// The limits tell the block layer how large a request may grow. A driver sets them before
// add_disk, from which point requests may arrive.
EXPORT_SYMBOL(blk_queue_max_hw_sectors);
EXPORT_SYMBOL(blk_queue_max_segments);
EXPORT_SYMBOL(blk_queue_max_segment_size);
EXPORT_SYMBOL(blk_queue_logical_block_size);
EXPORT_SYMBOL(blk_queue_flush);
// Combines the next two calls: it peeks at the head of the queue and, if a request is there,
// starts it.
EXPORT_SYMBOL(blk_fetch_request);
EXPORT_SYMBOL(blk_peek_request);
EXPORT_SYMBOL(blk_start_request);
EXPORT_SYMBOL(blk_requeue_request);
// The forms with leading underscores expect the caller to hold the queue lock; blk_end_request and
// blk_end_request_all take it themselves.
EXPORT_SYMBOL(__blk_end_request);
EXPORT_SYMBOL(__blk_end_request_all);
EXPORT_SYMBOL(blk_end_request);
EXPORT_SYMBOL(blk_end_request_all);
EXPORT_SYMBOL(blk_rq_map_sg);
EXPORT_SYMBOL(blk_start_queue);
EXPORT_SYMBOL(blk_stop_queue);
// The tag set comes first: blk_mq_init_queue builds a queue on it, and the set must outlive the
// queues that use it.
EXPORT_SYMBOL(blk_mq_alloc_tag_set);
EXPORT_SYMBOL(blk_mq_free_tag_set);
EXPORT_SYMBOL(blk_mq_init_queue);
EXPORT_SYMBOL(blk_mq_map_queue);
EXPORT_SYMBOL(blk_mq_alloc_request);
EXPORT_SYMBOL(blk_mq_free_request);
EXPORT_SYMBOL(blk_mq_start_request);
EXPORT_SYMBOL(blk_mq_end_request);
EXPORT_SYMBOL(blk_mq_complete_request);
EXPORT_SYMBOL(blk_mq_requeue_request);
EXPORT_SYMBOL(blk_mq_kick_requeue_list);
EXPORT_SYMBOL(blk_mq_stop_hw_queue);
EXPORT_SYMBOL(blk_mq_stop_hw_queues);
EXPORT_SYMBOL(blk_mq_start_hw_queues);
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);
EXPORT_SYMBOL(blk_mq_run_hw_queues);
EXPORT_SYMBOL(blk_mq_delay_queue);
EXPORT_SYMBOL(blk_mq_can_queue);
EXPORT_SYMBOL(blk_mq_tag_to_rq);
EXPORT_SYMBOL(blk_mq_unique_tag);
EXPORT_SYMBOL(scsi_cmd_blk_ioctl);
EXPORT_SYMBOL(mq_tags_create);
EXPORT_SYMBOL(mq_tags_free);
EXPORT_SYMBOL(mq_get_tag);
EXPORT_SYMBOL(mq_put_tag);
EXPORT_SYMBOL(mq_bitmap_free);
EXPORT_SYMBOL(fs_bio_set);
EXPORT_SYMBOL(bio_alloc_bioset);
EXPORT_SYMBOL(bio_put);
EXPORT_SYMBOL(bio_add_page);
EXPORT_SYMBOL(bio_endio);
EXPORT_SYMBOL(submit_bio);
EXPORT_SYMBOL(submit_bio_wait);
EXPORT_SYMBOL(mutex_lock);
EXPORT_SYMBOL(mutex_unlock);
EXPORT_SYMBOL(blk_start_plug);
EXPORT_SYMBOL(blk_finish_plug);
EXPORT_SYMBOL(register_blkdev);
EXPORT_SYMBOL(unregister_blkdev);
EXPORT_SYMBOL(set_disk_ro);
EXPORT_SYMBOL(bdget);
EXPORT_SYMBOL(bdput);
EXPORT_SYMBOL(bdget_disk);
EXPORT_SYMBOL(blkdev_get);
EXPORT_SYMBOL(blkdev_get_by_dev);
EXPORT_SYMBOL(blkdev_get_by_path);
EXPORT_SYMBOL(blkdev_put);
EXPORT_SYMBOL(set_blocksize);
EXPORT_SYMBOL(sync_blockdev);
// Three degrees of lookup: __find_get_block gives a buffer that is already cached, __getblk_gfp
// makes one if it is missing, and __bread_gfp also reads its contents from the device. A buffer so
// obtained carries a reference that __brelse drops.
EXPORT_SYMBOL(__find_get_block);
EXPORT_SYMBOL(__getblk_gfp);
EXPORT_SYMBOL(__bread_gfp);
EXPORT_SYMBOL(__brelse);
EXPORT_SYMBOL(mark_buffer_dirty);
EXPORT_SYMBOL(sync_dirty_buffer);
EXPORT_SYMBOL(invalidate_bh_lrus);
EXPORT_SYMBOL(filp_open);
EXPORT_SYMBOL(filp_close);
EXPORT_SYMBOL(kernel_read);
EXPORT_SYMBOL(rq_flush_dcache_pages);
EXPORT_SYMBOL(blk_add_request_payload);
// The YAFFS core, for a driver that brings up a YAFFS device of its own
// (the mount benchmark does, on the board's flash).
EXPORT_SYMBOL(yaffs_mtd_install);
EXPORT_SYMBOL(yaffs_guts_initialise);
EXPORT_SYMBOL(yaffs_deinitialise);
EXPORT_SYMBOL(yaffs_create_file);
EXPORT_SYMBOL(yaffs_file_write_data);
EXPORT_SYMBOL(yaffs_file_flush_object);
EXPORT_SYMBOL(yaffs_dirty_dirs_update);
EXPORT_SYMBOL(yaffs_cache_flush_all);
EXPORT_SYMBOL(yaffs_checkpt_save);
EXPORT_SYMBOL(yaffs_get_block_info);

}  // namespace quarn
