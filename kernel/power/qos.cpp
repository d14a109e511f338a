// Power-management quality-of-service requests and their four misc
// devices ("cpu_dma_latency", "network_latency", "network_throughput",
// "memory_bandwidth").
//
// The class lists change with interrupts off; notifiers run afterwards in
// the caller's context.
#include "pm_qos.h"

#include "errno.h"
#include "file.h"
#include "init.h"
#include "irqflags.h"
#include "kstrtox.h"
#include "libfs.h"
#include "miscdevice.h"
#include "notifier.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

namespace {

constexpr int PM_QOS_MAX = 1, PM_QOS_MIN = 2, PM_QOS_SUM = 3;
constexpr s32 PM_QOS_LATENCY_DEFAULT = 2000 * 1000 * 1000;

struct pm_qos_constraints {
	prio_list_head list;
	s32 target_value;
	s32 default_value;
	s32 no_constraint_value;
	int type;
	blocking_notifier_chain *notifiers;
};

struct pm_qos_object {
	pm_qos_constraints *constraints;
	misc_device device;
	const char *name;
};

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);
BLOCKING_NOTIFIER_HEAD(memory_bandwidth_notifier);

pm_qos_constraints cpu_dma_constraints = {{LIST_HEAD_INIT(cpu_dma_constraints.list.node_list)},
					  PM_QOS_LATENCY_DEFAULT, PM_QOS_LATENCY_DEFAULT,
					  PM_QOS_LATENCY_DEFAULT, PM_QOS_MIN, &cpu_dma_lat_notifier};
pm_qos_constraints network_lat_constraints = {{LIST_HEAD_INIT(network_lat_constraints.list.node_list)},
					      PM_QOS_LATENCY_DEFAULT, PM_QOS_LATENCY_DEFAULT,
					      PM_QOS_LATENCY_DEFAULT, PM_QOS_MIN, &network_lat_notifier};
pm_qos_constraints network_tput_constraints = {{LIST_HEAD_INIT(network_tput_constraints.list.node_list)},
					       0, 0, 0, PM_QOS_MAX, &network_throughput_notifier};
pm_qos_constraints memory_bw_constraints = {{LIST_HEAD_INIT(memory_bw_constraints.list.node_list)},
					    0, 0, 0, PM_QOS_SUM, &memory_bandwidth_notifier};

pm_qos_object null_pm_qos = {nullptr, {}, ""};
pm_qos_object cpu_dma_pm_qos = {&cpu_dma_constraints, {}, "cpu_dma_latency"};
pm_qos_object network_lat_pm_qos = {&network_lat_constraints, {}, "network_latency"};
pm_qos_object network_throughput_pm_qos = {&network_tput_constraints, {}, "network_throughput"};
pm_qos_object memory_bandwidth_pm_qos = {&memory_bw_constraints, {}, "memory_bandwidth"};

pm_qos_object *pm_qos_array[PM_QOS_NUM_CLASSES] = {&null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos,
						   &network_throughput_pm_qos, &memory_bandwidth_pm_qos};

constexpr int PM_QOS_ADD_REQ = 0, PM_QOS_UPDATE_REQ = 1, PM_QOS_REMOVE_REQ = 2;

s32 pm_qos_get_value(const pm_qos_constraints *c)
{
	if (prio_list_head_empty(&c->list))
		return c->no_constraint_value;
	switch (c->type) {
	case PM_QOS_MIN:
		return prio_list_first(&c->list)->prio;
	case PM_QOS_MAX:
		return prio_list_last(&c->list)->prio;
	case PM_QOS_SUM: {
		s32 total = 0;
		prio_list_node *node;
		list_for_each_entry(node, &c->list.node_list, node_link)
			total += node->prio;
		return total;
	}
	}
	return c->no_constraint_value;
}

int pm_qos_apply_change(pm_qos_constraints *c, prio_list_node *node, int action, s32 value)
{
	unsigned long flags;
	local_irq_save(flags);
	s32 prev_value = pm_qos_get_value(c);
	s32 new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
	switch (action) {
	case PM_QOS_REMOVE_REQ:
		prio_list_del(node, &c->list);
		break;
	case PM_QOS_UPDATE_REQ:
		prio_list_del(node, &c->list);
		[[fallthrough]];
	case PM_QOS_ADD_REQ:
		prio_list_node_init(node, new_value);
		prio_list_add(node, &c->list);
		break;
	}
	s32 curr_value = pm_qos_get_value(c);
	c->target_value = curr_value;
	local_irq_restore(flags);
	if (prev_value == curr_value)
		return 0;
	if (c->notifiers)
		blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr_value), nullptr);
	return 1;
}

void pm_qos_work_fn(work_struct *work)
{
	auto *req = container_of(to_delayed_work(work), &qos_request::work);
	pm_qos_update_request(req, PM_QOS_DEFAULT_VALUE);
}

}  // namespace

int pm_qos_request(int pm_qos_class) { return pm_qos_array[pm_qos_class]->constraints->target_value; }

bool pm_qos_request_active(const qos_request *req) { return req->pm_qos_class != 0; }

int pm_qos_add_notifier(int pm_qos_class, notifier_entry *nb)
{
	return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, nb);
}

int pm_qos_remove_notifier(int pm_qos_class, notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, nb);
}

void pm_qos_add_request(qos_request *req, int pm_qos_class, s32 value)
{
	if (!req || pm_qos_request_active(req))
		return;
	req->pm_qos_class = pm_qos_class;
	INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
	pm_qos_apply_change(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(qos_request *req, s32 value)
{
	if (!req || !pm_qos_request_active(req))
		return;
	cancel_delayed_work_sync(&req->work);
	pm_qos_constraints *c = pm_qos_array[req->pm_qos_class]->constraints;
	s32 new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
	if (new_value != req->node.prio)
		pm_qos_apply_change(c, &req->node, PM_QOS_UPDATE_REQ, value);
}

void pm_qos_remove_request(qos_request *req)
{
	if (!req || !pm_qos_request_active(req))
		return;
	cancel_delayed_work_sync(&req->work);
	pm_qos_apply_change(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
			    PM_QOS_DEFAULT_VALUE);
	memset(req, 0, sizeof(*req));
}

namespace {

// ---- The devices ----------------------------------------------------------------------------

int find_pm_qos_object_by_minor(int minor)
{
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
		if (minor == pm_qos_array[i]->device.minor)
			return i;
	}
	return -1;
}

int pm_qos_power_open(inode_cache *inode, filp *file)
{
	int pm_qos_class = find_pm_qos_object_by_minor(static_cast<int>(inode->rdev & 0xfffff));
	if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY)
		return -EPERM;
	auto *req = static_cast<qos_request *>(kzalloc(sizeof(qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
	file->private_data = req;
	return 0;
}

int pm_qos_power_release(inode_cache *, filp *file)
{
	auto *req = static_cast<qos_request *>(file->private_data);
	pm_qos_remove_request(req);
	kfree(req);
	return 0;
}

ssize_t pm_qos_power_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	auto *req = static_cast<qos_request *>(file->private_data);
	if (!req || !pm_qos_request_active(req))
		return -EINVAL;
	unsigned long flags;
	local_irq_save(flags);
	s32 value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
	local_irq_restore(flags);
	return simple_read_from_buffer(user_ptr<void>(buf.addr), count, pos, &value, sizeof(value));
}

ssize_t pm_qos_power_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *)
{
	s32 value;
	char raw[sizeof(s32)];
	// Four bytes are a raw value, unless they are a line of text ("3e8\n");
	// anything else is text in base 16.
	bool text = true;
	if (count == sizeof(s32)) {
		if (copy_from_user(raw, buf, sizeof(raw)))
			return -EFAULT;
		text = raw[3] == '\n' && kstrtoint_from_user(buf, count, 16, &value) == 0;
		if (!text)
			memcpy(&value, raw, sizeof(value));
	} else {
		int ret = kstrtoint_from_user(buf, count, 16, &value);
		if (ret)
			return ret;
	}
	pm_qos_update_request(static_cast<qos_request *>(file->private_data), value);
	return static_cast<ssize_t>(count);
}

const file_ops pm_qos_power_fops = {
	.llseek = noop_llseek,
	.read = pm_qos_power_read,
	.write = pm_qos_power_write,
	.open = pm_qos_power_open,
	.release = pm_qos_power_release,
};

int pm_qos_power_init()
{
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
		pm_qos_object *qos = pm_qos_array[i];
		qos->device.minor = MISC_DYNAMIC_MINOR;
		qos->device.name = qos->name;
		qos->device.fops = &pm_qos_power_fops;
		int ret = misc_register(&qos->device);
		if (ret < 0) {
			printk(KERN_ERR "pm_qos_param: %s setup failed\n", qos->name);
			return ret;
		}
	}
	return 0;
}
late_initcall(pm_qos_power_init);

}  // namespace

}  // namespace quarn
