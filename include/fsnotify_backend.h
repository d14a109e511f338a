// The notification core as its clients (inotify) see it: groups with
// their event queues, marks that attach a group to an inode, and queued
// events.
#pragma once

#include "atomic.h"
#include "fsnotify.h"
#include "list.h"
#include "mutex.h"
#include "types.h"
#include "wait_types.h"

namespace quarn {

struct fasync_struct;
struct filp;
struct uid_cache;
struct idr_map;
struct fsnotify_watch_group;
struct fsnotify_watch_mark;
struct fsnotify_queued_event;

// fsnotify_watch_mark::flags.
constexpr u32 FSNOTIFY_MARK_FLAG_INODE = 0x1;
constexpr u32 FSNOTIFY_MARK_FLAG_VFSMOUNT = 0x2;
constexpr u32 FSNOTIFY_MARK_FLAG_OBJECT_PINNED = 0x4;
constexpr u32 FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY = 0x8;
constexpr u32 FSNOTIFY_MARK_FLAG_ALIVE = 0x10;

struct fsnotify_group_ops {
	int (*handle_event)(fsnotify_watch_group *group, inode_cache *inode, fsnotify_watch_mark *inode_mark,
			    fsnotify_watch_mark *mount_mark, u32 mask, const void *data, int data_kind,
			    const char *name, u32 cookie);
	void (*free_group_priv)(fsnotify_watch_group *group);
	void (*freeing_mark)(fsnotify_watch_mark *mark, fsnotify_watch_group *group);
	void (*free_event)(fsnotify_queued_event *event);
};

struct fsnotify_queued_event {
	list_link list;
	inode_cache *inode;  // may be null
	u32 mask;
};

// What inotify keeps in its group.
struct inotify_group_data {
	idr_map *idr;
	uid_cache *user;
};

struct fsnotify_watch_group {
	atomic_t refcnt;
	const fsnotify_group_ops *ops;
	mutex notification_mutex;
	list_link notification_list;
	waitqueue_head notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	unsigned int priority;
	mutex mark_mutex;
	atomic_t num_marks;
	list_link marks_list;
	fasync_struct *fsn_fa;
	fsnotify_queued_event *overflow_event;
	inotify_group_data inotify_data;
};

struct fsnotify_watch_mark {
	u32 mask;
	atomic_t refcnt;
	fsnotify_watch_group *group;
	list_link g_list;
	hash_list_node obj_list;
	list_link free_list;
	inode_cache *inode;
	u32 ignored_mask;
	u32 flags;
	void (*free_mark)(fsnotify_watch_mark *mark);
};

// Groups and their queues.
fsnotify_watch_group *fsnotify_group_alloc(const fsnotify_group_ops *ops);
void fsnotify_group_get(fsnotify_watch_group *group);
void fsnotify_group_put(fsnotify_watch_group *group);
void fsnotify_group_destroy(fsnotify_watch_group *group);
int fsnotify_group_fasync(int fd, filp *file, int on);
void fsnotify_event_init(fsnotify_queued_event *event, inode_cache *inode, u32 mask);
// 0 queued, 2 overflow (the overflow event stands in), or the merge
// routine's non-zero result (not queued).
int fsnotify_event_add(fsnotify_watch_group *group, fsnotify_queued_event *event,
		       int (*merge)(list_link *queue, fsnotify_queued_event *event));
bool fsnotify_queue_is_empty(fsnotify_watch_group *group);
fsnotify_queued_event *fsnotify_event_peek_first(fsnotify_watch_group *group);
fsnotify_queued_event *fsnotify_event_remove_first(fsnotify_watch_group *group);
void fsnotify_event_destroy(fsnotify_watch_group *group, fsnotify_queued_event *event);
void fsnotify_queue_flush(fsnotify_watch_group *group);

// Marks.
void fsnotify_mark_init(fsnotify_watch_mark *mark, void (*free_mark)(fsnotify_watch_mark *));
int fsnotify_mark_add_locked(fsnotify_watch_mark *mark, fsnotify_watch_group *group, inode_cache *inode,
			     void *mount, bool allow_dups);
fsnotify_watch_mark *fsnotify_inode_mark_find(fsnotify_watch_group *group, inode_cache *inode);
void fsnotify_mark_set_mask(fsnotify_watch_mark *mark, u32 mask);
void fsnotify_inode_mask_recalc(inode_cache *inode);
void fsnotify_mark_destroy(fsnotify_watch_mark *mark, fsnotify_watch_group *group);
void fsnotify_mark_destroy_locked(fsnotify_watch_mark *mark, fsnotify_watch_group *group);
void fsnotify_mark_get(fsnotify_watch_mark *mark);
void fsnotify_mark_put(fsnotify_watch_mark *mark);
void fsnotify_group_clear_marks_flags(fsnotify_watch_group *group, u32 flags);
void fsnotify_group_clear_marks(fsnotify_watch_group *group);
void fsnotify_update_child_flags(inode_cache *dir);

}  // namespace quarn
