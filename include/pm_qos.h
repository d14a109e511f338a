// Power-management quality-of-service requests: per class, every
// outstanding request in a sorted list, the aggregate target (minimum,
// maximum or sum) and a notifier chain told of each change; user programs
// take part through one misc device per class.
#pragma once

#include "plist.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct notifier_entry;

constexpr int PM_QOS_RESERVED = 0;
constexpr int PM_QOS_CPU_DMA_LATENCY = 1;
constexpr int PM_QOS_NETWORK_LATENCY = 2;
constexpr int PM_QOS_NETWORK_THROUGHPUT = 3;
constexpr int PM_QOS_MEMORY_BANDWIDTH = 4;
constexpr int PM_QOS_NUM_CLASSES = 5;
constexpr s32 PM_QOS_DEFAULT_VALUE = -1;

// Zeroed: inactive.
struct qos_request {
	prio_list_node node;
	int pm_qos_class;
	delayed_work work;
};

int pm_qos_request(int pm_qos_class);
bool pm_qos_request_active(const qos_request *req);
int pm_qos_add_notifier(int pm_qos_class, notifier_entry *nb);
int pm_qos_remove_notifier(int pm_qos_class, notifier_entry *nb);
void pm_qos_add_request(qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(qos_request *req, s32 value);
void pm_qos_remove_request(qos_request *req);

}  // namespace quarn
