// Host stand-ins for what the registry calls outside itself: mutexes that
// never contend, reference-counted objects without sysfs, module requests
// that are recorded and answered as the test says, and a sequence file
// that collects its text.
#include "../fs/host_first.h"

#include "fake_chrdev_env.h"

#include <cstdarg>
#include <cstdio>

#include "kmod.h"
#include "kobject.h"
#include "module.h"
#include "mutex.h"
#include "seq_file.h"
#include "slab.h"
#include "task.h"
#include "vfs.h"

namespace fake_chrdev {

std::vector<std::string> requests;
int request_answer = -2;
std::function<void(const std::string &)> on_request;

}  // namespace fake_chrdev

namespace quarn {

namespace {
task_struct test_task;
}  // namespace

task_struct *get_current() { return &test_task; }

void __mutex_init(mutex *lock, const char *, void *) { lock->count = 1; }
void mutex_lock(mutex *lock) { lock->count--; }
void mutex_unlock(mutex *lock) { lock->count++; }

void kobject_init(kobject *kobj, const kobject_type_ops *ktype)
{
	kobj->ktype = ktype;
	reference_counter_init(&kobj->refs);
	kobj->state |= KOBJ_INITIALIZED;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
	char buf[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	kfree(kobj->name);
	kobj->name = kstrdup(buf, GFP_KERNEL);
	return 0;
}

kobject *kobject_get(kobject *kobj)
{
	if (kobj)
		reference_counter_get(&kobj->refs);
	return kobj;
}

void kobject_put(kobject *kobj)
{
	if (!kobj)
		return;
	reference_counter_put(&kobj->refs, [](reference_counter *ref) {
		kobject *k = container_of(ref, &kobject::refs);
		char *name = k->name;
		k->ktype->release(k);
		kfree(name);
	});
}

int __request_module(bool, const char *fmt, ...)
{
	char buf[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	fake_chrdev::requests.push_back(buf);
	if (fake_chrdev::on_request)
		fake_chrdev::on_request(buf);
	return fake_chrdev::request_answer;
}

bool try_module_get(module *) { return true; }
void module_put(module *) {}

int seq_printf(seq_file *m, const char *fmt, ...)
{
	char buf[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	*reinterpret_cast<std::string *>(m) += buf;
	return 0;
}

loff_t noop_llseek(filp *file, loff_t, int) { return file->pos; }

}  // namespace quarn
