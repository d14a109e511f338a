// The device-model periphery in the drivers self-test kernel: CPU devices
// and containers, component aggregation, attribute containers and
// transport classes, device properties, per-device coherent regions and
// managed DMA memory, and GPIO edges polled through a line's "value".
#include "attribute_container.h"
#include "component.h"
#include "cpu.h"
#include "cpumask.h"
#include "device.h"
#include "dma_mapping.h"
#include "err.h"
#include "errno.h"
#include "firmware.h"
#include "fs.h"
#include "gpio.h"
#include "irq.h"
#include "irqflags.h"
#include "page.h"
#include "poll.h"
#include "printk.h"
#include "property.h"
#include "scatterlist.h"
#include "string.h"
#include "syscalls.h"
#include "timer.h"
#include "vsprintf.h"
#include "../sched/test_tasks.h"
#include "driver_selftest.h"

using namespace quarn;
using namespace quarn::selftest;
using namespace dmtest;

namespace {

// ---- CPU devices and containers ------------------------------------------------------------

int created_releases;
// The release that the device under test came with. test_cpu_devices stores it here before
// count_release takes its place, and count_release calls it without a null check, so it has to be
// set before a reference can be dropped.
void (*created_release)(device *);
void count_release(device *dev)
{
	// The count goes up first and the original release is called last, because the device's memory
	// may be gone once that returns.
	created_releases++;
	created_release(dev);
}

int refuse_offline(container_device *) { return -EBUSY; }

void test_cpu_devices()
{
	// Each text is the file's whole content, newline included. The table describes a kernel with
	// one CPU: mask files show bit 0 as "1", list files name CPU 0 as "0", and an empty list is a
	// bare newline.
	struct {
		const char *file, *text;
	} files[] = {
		{"/devices/system/cpu/online", "0\n"},
		{"/devices/system/cpu/possible", "0\n"},
		{"/devices/system/cpu/present", "0\n"},
		{"/devices/system/cpu/offline", "\n"},
		{"/devices/system/cpu/kernel_max", "0\n"},
		{"/devices/system/cpu/cpu0/topology/core_id", "0\n"},
		{"/devices/system/cpu/cpu0/topology/physical_package_id", "-1\n"},
		{"/devices/system/cpu/cpu0/topology/thread_siblings", "1\n"},
		{"/devices/system/cpu/cpu0/topology/core_siblings_list", "0\n"},
	};
	for (auto f : files)
		check(reads(f.file, f.text), f.file, 0, 0);
	// The list form of other masks.
	unsigned long possible = cpu_possible_mask.bits[0];
	// 0x17 has bits 0, 1, 2 and 4 set, so the possible list reads "0-2,4". Only CPU 0 is online,
	// which leaves "1-2,4" for the offline list.
	cpu_possible_mask.bits[0] = 0x17;
	check(reads("/devices/system/cpu/possible", "0-2,4\n") && reads("/devices/system/cpu/offline", "1-2,4\n"),
	      "masks in list form", 0, 0);
	// The mask is global, so the saved word goes back before the checks that follow.
	cpu_possible_mask.bits[0] = possible;

	check(get_cpu_device(0) && !get_cpu_device(1), "only CPU 0 has a device", 0, 0);
	check(cpu_is_hotpluggable(0) && !cpu_is_hotpluggable(1), "CPU 0 is hot-pluggable", 1, 0);
	check(!exists("/devices/system/cpu/cpu0/cache"), "no cache description", 0, 0);

	device *dev = cpu_device_create(get_cpu_device(0), nullptr, nullptr, "dmtest%d", 7);
	check(!IS_ERR(dev) && exists("/devices/system/cpu/cpu0/dmtest7"), "a device below cpu0", 1, 0);
	if (IS_ERR(dev))
		return;
	// The release is swapped while the device is certainly alive, and the old one is chained to
	// rather than replaced, so counting doesn't cost the device its cleanup.
	created_release = dev->release;
	dev->release = count_release;
	// This extra reference keeps dev alive across device_unregister. Without it the unregister
	// could drop the last reference, and the check that nothing has been released yet would fail.
	// The put_device below gives it back and brings the count to 1.
	get_device(dev);
	device_unregister(dev);
	check(!exists("/devices/system/cpu/cpu0/dmtest7") && created_releases == 0, "unregistered, still held", 0,
	      created_releases);
	put_device(dev);
	CHECK_EQ(1, created_releases, "freed with its last reference");

	// Both containers are still registered when the function returns, so they need static storage.
	// The zero initialisation also leaves plain without an offline callback, which is the case
	// that must yield 0, while refusing passes on the -EBUSY of refuse_offline.
	static container_device plain = {}, refusing = {};
	plain.dev.bus = refusing.dev.bus = &container_subsys;
	plain.dev.id = 0;
	refusing.dev.id = 1;
	refusing.offline = refuse_offline;
	CHECK_EQ(0, device_register(&plain.dev), "a container");
	CHECK_EQ(0, device_register(&refusing.dev), "and one with its own offline");
	check(exists("/devices/system/container/container0"), "under the container subsystem", 0, 0);
	CHECK_EQ(0, device_go_offline(&plain.dev), "a container without a callback goes offline");
	CHECK_EQ(-EBUSY, device_go_offline(&refusing.dev), "its own callback decides");
}

// ---- Devices of the tests below ------------------------------------------------------------

void plain_release(device *) {}

// A registered device without bus, driver or class.
device *plain_device(device *dev, const char *name)
{
	// The whole device is wiped, so this must not be called on one that is still registered, and
	// whatever a test attaches to the device must be attached afterwards. A failed registration is
	// reported by the check, yet dev is returned all the same.
	memset(dev, 0, sizeof(*dev));
	dev->init_name = name;
	dev->release = plain_release;
	check(device_register(dev) == 0, name, 0, 1);
	return dev;
}

// Walks the circular list of the device's managed resources until it is back at the head, so an
// empty list gives 0. No lock is taken: the count is only meaningful while nothing else adds or
// releases resources of dev. Callers compare it with a fixed number or with an earlier count.
int resources_of(device *dev)
{
	int n = 0;
	for (list_link *l = dev->devres_head.next; l != &dev->devres_head; l = l->next)
		n++;
	return n;
}

// What the callbacks did, in order, one letter each.
char events[64];
// Index of the terminating zero in events, and so the number of letters recorded since events_were
// last cleared them.
size_t nevents;

void event(char c)
{
	// The last byte is kept for the terminator: with 64 bytes, 63 letters are stored and later
	// ones are dropped.
	if (nevents < sizeof(events) - 1)
		events[nevents++] = c;
	events[nevents] = 0;
}

// Compares and then empties the record, on a mismatch too, so one failed check doesn't spill into
// the next. Each call therefore covers just the callbacks since the previous call, and an expected
// "" asserts that none ran.
bool events_were(const char *expected)
{
	bool same = strcmp(events, expected) == 0;
	if (!same)
		printk("events \"%s\", expected \"%s\"\n", events, expected);
	nevents = 0;
	events[0] = 0;
	return same;
}

// ---- Component aggregation -------------------------------------------------------------------

device comp_dev[3], master_dev;
// Index in comp_dev of the component whose bind is to fail; -1 matches none of them.
int failing_component = -1;

// Components bind as 'a', 'b', 'c' and unbind as 'A', 'B', 'C'; the
// master binds as 'M' ('!' when a component failed) and unbinds as 'm'.
int comp_bind(device *comp, device *, void *)
{
	// The index comes from pointer subtraction, so comp has to be an element of comp_dev:
	// &comp_dev[2] gives 2 and the letter 'c'. The letter is recorded before the result is chosen,
	// so a failing bind shows up too.
	int i = static_cast<int>(comp - comp_dev);
	event(static_cast<char>('a' + i));
	// What the bind acquires goes with its unbind.
	devm_kmalloc(comp, 16, GFP_KERNEL);
	// The failing bind returns with its allocation still in place. Releasing it is left to the
	// component core, which test_components verifies by finding no resources on the device.
	return i == failing_component ? -EIO : 0;
}

// Frees nothing itself: the memory from comp_bind has to go without help from this callback, and
// the test counts resources to see that it did.
void comp_unbind(device *comp, device *, void *) { event(static_cast<char>('A' + (comp - comp_dev))); }

const component_ops comp_ops = {comp_bind, comp_unbind};

// 'M' is recorded before the components are bound, so their letters follow it. When the third of
// three fails the record reads "MabcBA!": three binds, two unbinds in reverse, then the mark for
// the error. The error is passed on, and that is how component_master_add_with_match comes to
// return -EIO.
int master_bind(device *master)
{
	event('M');
	int ret = component_bind_all(master, nullptr);
	if (ret)
		event('!');
	return ret;
}

// Records 'm' ahead of the components' letters, which gives "mBA" for a set of two.
void master_unbind(device *master)
{
	event('m');
	component_unbind_all(master, nullptr);
}

// The first member is the callback by which a master gathers components itself. It is null here,
// so the set comes from a match list; gathering_ops fills it in, and such a master is refused with
// -EINVAL when it is given a match list as well.
const component_master_ops master_ops = {nullptr, master_bind, master_unbind};

// Compares addresses: data is the wanted device itself, not a name or a key.
int same_device(device *dev, void *data) { return dev == data; }

// Asks for comp_dev[0] while the master is being added, which is why the test adds that component
// before the master.
int add_first_component(device *, component_master *m) { return component_master_add_child(m, same_device, &comp_dev[0]); }

const component_master_ops gathering_ops = {add_first_component, master_bind, master_unbind};

// Runs four scenarios on the same devices, ops and event record. Each one has to take its master
// and components out again before the next begins, or leftover entries would bind at the wrong
// moment and add letters to later checks.
void test_components()
{
	plain_device(&master_dev, "dmmaster");
	plain_device(&comp_dev[0], "dmcomp0");
	plain_device(&comp_dev[1], "dmcomp1");
	plain_device(&comp_dev[2], "dmcomp2");

	// The master first, then its two components.
	component_match *match = nullptr;
	// match starts out null, and the calls build the list up through the pointer. The order of the
	// calls matters, as the components are bound in the order of the entries. Before a new list is
	// built, match is set to null again.
	component_match_add(&master_dev, &match, same_device, &comp_dev[0]);
	component_match_add(&master_dev, &match, same_device, &comp_dev[1]);
	// Success here means only that the master was accepted. No component exists yet, so
	// master_bind has not run, and the event record must still be empty after the first component
	// arrives.
	CHECK_EQ(0, component_master_add_with_match(&master_dev, &master_ops, match), "a master of two components");
	CHECK_EQ(0, component_add(&comp_dev[0], &comp_ops), "its first component");
	check(events_were(""), "one component is not the set", 0, 0);
	log_clear();
	CHECK_EQ(0, component_add(&comp_dev[1], &comp_ops), "its second component");
	check(events_were("Mab"), "the master binds when the second arrives, the components in order", 0, 0);
	check(logged("bound dmcomp0 (ops ") && logged("bound dmcomp1 (ops "), "each bound component is logged", 0, 0);
	check(resources_of(&comp_dev[0]) > 0, "a bound component keeps what its bind acquired", 1, 0);
	component_del(&comp_dev[1], &comp_ops);
	check(events_were("mBA"), "removing one takes the aggregate down, newest first", 0, 0);
	CHECK_EQ(0, resources_of(&comp_dev[0]), "and releases what the binds acquired");
	CHECK_EQ(0, component_add(&comp_dev[1], &comp_ops), "the component again");
	check(events_were("Mab"), "brings the master up again", 0, 0);
	component_master_del(&master_dev, &master_ops);
	check(events_were("mBA"), "removing the master unbinds it", 0, 0);
	component_del(&comp_dev[0], &comp_ops);
	component_del(&comp_dev[1], &comp_ops);
	check(events_were(""), "unattached components go quietly", 0, 0);

	// The components first; the third fails its bind.
	for (auto &c : comp_dev)
		CHECK_EQ(0, component_add(&c, &comp_ops), "a component before its master");
	match = nullptr;
	for (auto &c : comp_dev)
		component_match_add(&master_dev, &match, same_device, &c);
	// Has to be set before the master is added: all three components are already there, so the
	// binds run inside that call.
	failing_component = 2;
	log_clear();
	CHECK_EQ(-EIO, component_master_add_with_match(&master_dev, &master_ops, match),
		 "a master whose third component fails");
	check(events_were("MabcBA!"), "the earlier components are unbound in reverse", 0, 0);
	check(logged("failed to bind dmcomp2 (ops ") && logged("): -5\n") && logged("master bind failed: -5\n"),
	      "the failure is logged by the component and the master", 0, 0);
	failing_component = -1;
	// With the master gone, deleting the components must call no unbind. Had the failed master
	// stayed attached, the deletions could leave letters for the check after the loop.
	for (auto &c : comp_dev) {
		CHECK_EQ(0, resources_of(&c), "a failed bind leaves nothing behind");
		component_del(&c, &comp_ops);
	}
	check(events_were(""), "the master that failed was freed", 0, 0);

	// Sixteen entries grow the match block; the first fifteen stay.
	match = nullptr;
	// Fifteen entries name the same device and the sixteenth names another. If growing the block
	// lost the earlier entries, comp_dev[1] alone would complete the set and bind too soon.
	// Although fifteen entries match it, comp_dev[0] is bound once, hence "Mab".
	for (int i = 0; i < 15; i++)
		component_match_add(&master_dev, &match, same_device, &comp_dev[0]);
	component_match_add(&master_dev, &match, same_device, &comp_dev[1]);
	CHECK_EQ(0, component_master_add_with_match(&master_dev, &master_ops, match), "a master of sixteen entries");
	component_add(&comp_dev[1], &comp_ops);
	check(events_were(""), "the sixteenth entry's component alone", 0, 0);
	component_add(&comp_dev[0], &comp_ops);
	check(events_were("Mab"), "with the first fifteen's completes the set, bound in match order", 0, 0);
	component_master_del(&master_dev, &master_ops);
	// The record is read only after both deletions, so "mBA" also shows that components without a
	// master leave without a further callback.
	component_del(&comp_dev[0], &comp_ops);
	component_del(&comp_dev[1], &comp_ops);
	check(events_were("mBA"), "and unbound in reverse", 0, 0);

	// A master that gathers its components itself.
	match = nullptr;
	component_match_add(&master_dev, &match, same_device, &comp_dev[0]);
	CHECK_EQ(-EINVAL, component_master_add_with_match(&master_dev, &gathering_ops, match),
		 "a gathering master given a match list");
	component_add(&comp_dev[0], &comp_ops);
	CHECK_EQ(0, component_master_add(&master_dev, &gathering_ops), "a gathering master");
	check(events_were("Ma"), "binds with what it gathered", 0, 0);
	// Removing the component already brings the master down. The component_master_del that follows
	// must add nothing, so one "mA" covers both calls.
	component_del(&comp_dev[0], &comp_ops);
	component_master_del(&master_dev, &gathering_ops);
	check(events_were("mA"), "and goes down with it", 0, 0);
}

// ---- Attribute containers and transport classes ----------------------------------------------

device ac_dev;
// ac_class1 serves both by_attrs and callbacks_only. The two don't clash over the name "acdev" in
// that class, because callbacks_only creates no class device.
device_class ac_class1 = {.name = "dmac1"}, ac_class2 = {.name = "dmac2"};

// Prints the name of the device it is called on. A class device carries the name of the device it
// belongs to, so reading "acdev" confirms both the file and the naming.
long shadow_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%s\n", dev_name(dev)); }
device_attr shadow_attr = {{"shadow", 0444}, shadow_show, nullptr};
device_attr *shadow_attrs[] = {&shadow_attr, nullptr};
sysfs_attr *shadow_group_attrs[] = {&shadow_attr.attr, nullptr};
// A group without a name puts its files straight into the device's directory, as in
// dmac2/acdev/shadow. The named group below holds the same file in a subdirectory,
// statistics/shadow.
const sysfs_attr_group shadow_group = {.name = nullptr, .is_visible = nullptr, .attrs = shadow_group_attrs};
const sysfs_attr_group statistics_group = {.name = "statistics", .is_visible = nullptr, .attrs = shadow_group_attrs};

// Matches by address, so no other device gets a class device from these containers while they are
// registered.
int match_ac_dev(attribute_container *, device *dev) { return dev == &ac_dev; }

attribute_container by_attrs = {.cls = &ac_class1, .attrs = shadow_attrs, .match = match_ac_dev};
attribute_container by_group = {.cls = &ac_class2, .grp = &shadow_group, .match = match_ac_dev};
attribute_container callbacks_only = {.cls = &ac_class1, .match = match_ac_dev,
				      .flags = ATTRIBUTE_CONTAINER_NO_CLASSDEVS};

int triggers;
device *last_classdev;
// Overwrites last_classdev on each call, so after a trigger it holds what the container reached
// last was given.
int count_trigger(attribute_container *, device *, device *classdev)
{
	triggers++;
	last_classdev = classdev;
	return 0;
}

// Setup 'S', configure 'C', remove 'R'; the anonymous class configures 'c'
// (with no class device: '0').
int tr_setup(transport_container *, device *, device *classdev) { event(classdev ? 'S' : '0'); return 0; }
int tr_configure(transport_container *, device *, device *classdev) { event(classdev ? 'C' : '0'); return 0; }
int tr_remove(transport_container *, device *, device *classdev) { event(classdev ? 'R' : '0'); return 0; }
// The reverse of the callbacks above: null is the expected case here and gives 'c', while a class
// device would show as '?' and fail the comparison.
int anon_configure(transport_container *, device *, device *classdev) { event(classdev ? '?' : 'c'); return 0; }

// Has no callback for the add step, so transport_add_device leaves no letter, and the check after
// configure expects just "Cc".
transport_class dm_transport = {.cls = {.name = "dmtransport"}, .setup = tr_setup, .configure = tr_configure,
				.remove = tr_remove};
transport_container dm_transport_cont = {.ac = {.cls = &dm_transport.cls, .match = match_ac_dev},
					 .statistics = &statistics_group};
anon_transport_class dm_anon = {.tclass = {.cls = {.name = "dmanon"}, .configure = anon_configure},
				.container = {.match = match_ac_dev}};

void test_attribute_containers()
{
	plain_device(&ac_dev, "acdev");
	CHECK_EQ(0, class_register(&ac_class1), "a container class");
	CHECK_EQ(0, class_register(&ac_class2), "another");
	CHECK_EQ(0, attribute_container_register(&by_attrs), "a container with attribute files");
	CHECK_EQ(0, attribute_container_register(&by_group), "one with a group");
	CHECK_EQ(0, attribute_container_register(&callbacks_only), "one without class devices");

	// Taken before any class device exists. The count must be back at this value after each of the
	// two rounds, which shows that the class devices returned the references they held on their
	// parent.
	int refs = reference_counter_read(&ac_dev.kobj.refs);
	attribute_container_add_device(&ac_dev, nullptr);
	check(reads("/class/dmac1/acdev/shadow", "acdev\n") && reads("/class/dmac2/acdev/shadow", "acdev\n"),
	      "two matching containers give two class devices named like the device", 0, 0);
	check(exists("/devices/acdev/dmac1/acdev") && exists("/devices/acdev/dmac2/acdev"), "below the device", 0, 0);
	device *cd = attribute_container_find_class_device(&by_attrs, &ac_dev);
	check(cd && cd->parent == &ac_dev && attribute_container_classdev_to_container(cd) == &by_attrs,
	      "a container finds its class device of the device", 1, 0);
	check(!attribute_container_find_class_device(&callbacks_only, &ac_dev), "none in the container without", 0, 1);
	// Set to something other than null first, so that a null afterwards can only have come from a
	// trigger. The three calls are one each for by_attrs and by_group, and one for callbacks_only,
	// which was registered last and passes null.
	last_classdev = &ac_dev;
	attribute_container_device_trigger(&ac_dev, count_trigger);
	check(triggers == 3 && !last_classdev, "a trigger reaches each class device and the container without, with null",
	      3, triggers);
	// Has to be tried while the class device still exists; the same call returns 0 once
	// attribute_container_remove_device has emptied the container.
	CHECK_EQ(-EBUSY, attribute_container_unregister(&by_attrs), "a container with members stays");

	attribute_container_remove_device(&ac_dev, nullptr);
	check(!exists("/class/dmac1/acdev") && !exists("/class/dmac2/acdev") && !exists("/devices/acdev/dmac1"),
	      "removing the device removes its class devices", 0, 1);
	CHECK_EQ(refs, reference_counter_read(&ac_dev.kobj.refs), "and their references on it");
	CHECK_EQ(0, attribute_container_unregister(&by_attrs), "an empty container goes");
	CHECK_EQ(0, attribute_container_unregister(&by_group), "and the other");
	CHECK_EQ(0, attribute_container_unregister(&callbacks_only), "and the one without class devices");

	// A transport class with statistics, and an anonymous one.
	CHECK_EQ(0, transport_class_register(&dm_transport), "a transport class");
	CHECK_EQ(0, attribute_container_register(&dm_transport_cont.ac), "its container");
	CHECK_EQ(0, anon_transport_class_register(&dm_anon), "an anonymous transport class");
	// The order is setup, add, configure, remove, destroy. Setup creates the class device without
	// showing it in sysfs, add publishes it and remove takes it out again. Its reference on ac_dev
	// lasts until destroy, so the count is compared only after that.
	transport_setup_device(&ac_dev);
	check(events_were("S") && !exists("/class/dmtransport/acdev"), "setup calls the class before the device is added",
	      0, 0);
	transport_add_device(&ac_dev);
	check(reads("/class/dmtransport/acdev/statistics/shadow", "acdev\n"), "added with its statistics", 0, 0);
	transport_configure_device(&ac_dev);
	check(events_were("Cc"), "configure reaches both classes, the anonymous one without class device", 0, 0);
	transport_remove_device(&ac_dev);
	check(events_were("R") && !exists("/class/dmtransport/acdev"), "remove deletes the class device", 0, 0);
	transport_destroy_device(&ac_dev);
	CHECK_EQ(refs, reference_counter_read(&ac_dev.kobj.refs), "destroy drops the last reference");
	CHECK_EQ(0, attribute_container_unregister(&dm_transport_cont.ac), "the transport container is empty");
	// Teardown runs from the containers to the classes, since the containers point at the classes
	// they serve.
	anon_transport_class_unregister(&dm_anon);
	transport_class_unregister(&dm_transport);
	class_unregister(&ac_class1);
	class_unregister(&ac_class2);
}

// ---- Device properties -----------------------------------------------------------------------

const u32 reg_values[] = {0x18000000, 0x100, 7};
const u8 mac_values[] = {0, 0xc, 0x42, 1, 2, 3};
const char *const label_values[] = {"wan", "lan"};
// The third member counts values, not bytes: "reg" has 3 values in 12 bytes. The entry with a null
// name ends the list.
property_entry dm_properties[] = {
	{"reg", DEV_PROP_U32, 3, reg_values},
	{"mac-address", DEV_PROP_U8, 6, mac_values},
	{"labels", DEV_PROP_STRING, 2, label_values},
	{nullptr, 0, 0, nullptr},
};
property_set dm_property_set = {{}, dm_properties};
device prop_dev, bare_dev;

void test_properties()
{
	plain_device(&prop_dev, "dmprops");
	plain_device(&bare_dev, "dmbare");
	// Must come after plain_device, whose memset would wipe the node pointer. The device then
	// points into dm_property_set, so the set has to live as long as the device uses it.
	device_add_property_set(&prop_dev, &dm_property_set);
	check(prop_dev.fwnode == &dm_property_set.fwnode && dm_property_set.fwnode.type == FWNODE_PDATA,
	      "the set becomes the device's node", 1, 0);
	// "re" is a prefix of "reg", so a lookup comparing only the length of the requested name would
	// wrongly find it.
	check(device_property_present(&prop_dev, "reg") && !device_property_present(&prop_dev, "re"),
	      "present by whole name", 1, 0);

	// Zeroed so that the third element can tell how much was copied. It would become 7 if either
	// the refused read of 4 or the read of 2 wrote too far.
	u32 u32s[4] = {};
	u16 u16s[4];
	u8 u8s[6];
	const char *strings[2];
	CHECK_EQ(3, device_property_read_u32_array(&prop_dev, "reg", nullptr, 0), "a null buffer counts the values");
	CHECK_EQ(-EPROTO, device_property_read_u16_array(&prop_dev, "reg", u16s, 1), "a u16 read of a u32 property");
	CHECK_EQ(-EOVERFLOW, device_property_read_u32_array(&prop_dev, "reg", u32s, 4), "4 values of 3");
	CHECK_EQ(0, device_property_read_u32_array(&prop_dev, "reg", u32s, 2), "2 values of 3");
	check(u32s[0] == 0x18000000 && u32s[1] == 0x100 && u32s[2] == 0, "copies the first 2", 0, 0);
	CHECK_EQ(0, fwnode_property_read_u8_array(prop_dev.fwnode, "mac-address", u8s, 6), "bytes by node");
	CHECK_EQ(0x42, u8s[2], "the bytes");
	CHECK_EQ(0, device_property_read_string_array(&prop_dev, "labels", strings, 2), "a string array");
	check(strcmp(strings[1], "lan") == 0, "its strings", 0, 0);
	CHECK_EQ(-ENXIO, device_property_read_string(&prop_dev, "labels", strings), "single strings are not read");
	check(!device_property_present(&bare_dev, "reg"), "a device without properties has none", 0, 1);
	CHECK_EQ(-ENODATA, device_property_read_u32_array(&bare_dev, "reg", u32s, 1), "and reads none");
	CHECK_EQ(-ENODATA, device_property_read_u64_array(&prop_dev, "size", nullptr, 0), "nor a missing name");
	check(!device_get_next_child_node(&prop_dev, nullptr) && device_get_child_node_count(&prop_dev) == 0,
	      "no child nodes", 0, 1);
}

// ---- Coherent regions and managed DMA memory --------------------------------------------------

constexpr size_t REGION = 16 * PAGE_SIZE;
// Differs from the physical address of the backing memory, so a handle in this range shows both
// that the region served the request and that the bus address was handed out.
constexpr dma_addr_t REGION_BUS = 0x40000000;
device dma_dev;

// The page of the region an allocation landed on, or -1 outside it.
long region_page(dma_addr_t handle)
{
	// The handle REGION_BUS + 2 * PAGE_SIZE gives 2. An address inside a page rounds down to that
	// page, and the first address past the region already gives -1.
	return handle >= REGION_BUS && handle < REGION_BUS + REGION ? static_cast<long>((handle - REGION_BUS) / PAGE_SIZE)
								     : -1;
}

void test_coherent_regions()
{
	plain_device(&dma_dev, "dmdma");
	// Memory for the region: an uncached buffer of the general allocator.
	dma_addr_t phys;
	// A null device takes the memory from the general allocator, outside any region. The buffer
	// backs the region declared below, so it may only be freed after that region has been
	// released.
	void *backing = mips_dma_alloc_coherent(nullptr, REGION, &phys, GFP_KERNEL);
	check(backing != nullptr, "memory for a region", 1, 0);
	if (!backing)
		return;

	// These calls return the kind of region that was set up, so 0 means failure here, and success
	// is DMA_MEMORY_MAP or DMA_MEMORY_IO.
	CHECK_EQ(0, dma_declare_coherent_memory(&dma_dev, phys, REGION_BUS, REGION, 0), "a region without map or I/O");
	CHECK_EQ(0, dmam_declare_coherent_memory(&dma_dev, phys, REGION_BUS, REGION, 0), "nor managed");
	CHECK_EQ(0, resources_of(&dma_dev), "which registers nothing");
	CHECK_EQ(DMA_MEMORY_MAP, dmam_declare_coherent_memory(&dma_dev, phys, REGION_BUS, REGION, DMA_MEMORY_MAP),
		 "a managed region of 16 pages");
	CHECK_EQ(0, dma_declare_coherent_memory(&dma_dev, phys, REGION_BUS, REGION, DMA_MEMORY_IO),
		 "a second region is refused");

	dma_addr_t h5000, h4096, hnext, hbig;
	// The pattern makes the zeroing visible: a[4999] must be cleared, while a[5000], still inside
	// the second page but beyond the request, must keep 0x5a.
	memset(backing, 0x5a, REGION);
	// 5000 bytes round up to 2 pages and take pages 0 and 1. The single page lands on page 2. The
	// next 5000 bytes need a pair that starts on an even page, so page 3 is skipped and they get
	// pages 4 and 5.
	auto *a = static_cast<u8 *>(mips_dma_alloc_coherent(&dma_dev, 5000, &h5000, GFP_KERNEL));
	auto *b = static_cast<u8 *>(mips_dma_alloc_coherent(&dma_dev, PAGE_SIZE, &h4096, GFP_KERNEL));
	auto *c = static_cast<u8 *>(mips_dma_alloc_coherent(&dma_dev, 5000, &hnext, GFP_KERNEL));
	check(a == backing && region_page(h5000) == 0 && region_page(h4096) == 2 && region_page(hnext) == 4,
	      "5000 bytes take 2 pages, aligned to 2", 2, region_page(h4096));
	check(a && a[0] == 0 && a[4999] == 0 && a[5000] == 0x5a && b && b[4095] == 0 && c,
	      "an allocation is zeroed, its size only", 1, 0);
	// Needs all 16 pages while some are taken, so the memory comes from the general allocator. It
	// is still freed through dma_dev, and the free has to tell the two sources apart.
	void *big = mips_dma_alloc_coherent(&dma_dev, REGION, &hbig, GFP_KERNEL);
	check(big && region_page(hbig) == -1, "the whole region while it is in use falls back", 1, 0);
	mips_dma_free_coherent(&dma_dev, REGION, big, hbig);
	mips_dma_free_coherent(&dma_dev, 5000, a, h5000);
	mips_dma_free_coherent(&dma_dev, PAGE_SIZE, b, h4096);
	mips_dma_free_coherent(&dma_dev, 5000, c, hnext);
	big = mips_dma_alloc_coherent(&dma_dev, REGION, &hbig, GFP_KERNEL);
	check(big == backing && region_page(hbig) == 0, "and is served once it is free", 0, region_page(hbig));
	dma_addr_t hover;
	void *over = mips_dma_alloc_coherent(&dma_dev, REGION + 1, &hover, GFP_KERNEL);
	check(over && region_page(hover) == -1, "a request larger than the region falls back", 1, 0);
	mips_dma_free_coherent(&dma_dev, REGION + 1, over, hover);
	mips_dma_free_coherent(&dma_dev, REGION, big, hbig);

	// Occupied ranges, in and beyond the region.
	void *at = dma_mark_declared_memory_occupied(&dma_dev, REGION_BUS + 3 * PAGE_SIZE + 16, 100);
	check(at == static_cast<char *>(backing) + 3 * PAGE_SIZE, "a range marked occupied", 1, 0);
	CHECK_EQ(-EBUSY, PTR_ERR(dma_mark_declared_memory_occupied(&dma_dev, REGION_BUS + 3 * PAGE_SIZE, 1)),
		 "twice");
	CHECK_EQ(-EINVAL, PTR_ERR(dma_mark_declared_memory_occupied(&dma_dev, REGION_BUS + REGION, 1)),
		 "a range beyond the region");
	CHECK_EQ(-EINVAL, PTR_ERR(dma_mark_declared_memory_occupied(&dma_dev, REGION_BUS - PAGE_SIZE, 1)),
		 "a range before it");
	CHECK_EQ(-EINVAL, PTR_ERR(dma_mark_declared_memory_occupied(&bare_dev, REGION_BUS, 1)), "a device without region");
	dma_addr_t hpage;
	void *p = mips_dma_alloc_coherent(&dma_dev, PAGE_SIZE, &hpage, GFP_KERNEL);
	check(region_page(hpage) == 0, "allocations pass the occupied page", 0, region_page(hpage));
	mips_dma_free_coherent(&dma_dev, PAGE_SIZE, p, hpage);
	// Order 0 stands for one page, the one marked above; at is the address that the marking
	// returned.
	dma_release_from_coherent(&dma_dev, 0, at);

	// Managed memory goes with the device's resources, the region last.
	dma_addr_t hm, hn;
	// Already includes the record of the managed region, so the checks below work with differences
	// from it.
	int before = resources_of(&dma_dev);
	void *m = dmam_alloc_coherent(&dma_dev, 2 * PAGE_SIZE, &hm, GFP_KERNEL);
	void *n = dmam_alloc_noncoherent(&dma_dev, 100, &hn, GFP_KERNEL);
	check(m && region_page(hm) == 0 && n && resources_of(&dma_dev) == before + 2, "managed allocations", 1, 0);
	// Only the noncoherent buffer is freed by hand. The coherent one is left for
	// device_release_all_resources, which must return it to the region before the region itself
	// goes.
	dmam_free_noncoherent(&dma_dev, 100, n, hn);
	CHECK_EQ(before + 1, resources_of(&dma_dev), "a managed free drops its record");

	scatter_table sgt;
	// The length is rounded up to whole pages, so 5000 bytes become one entry of 8192.
	CHECK_EQ(0, dma_common_get_sgtable(&dma_dev, &sgt, backing, phys, 5000), "a scatter table of a buffer");
	check(sgt.nents == 1 && sg_page(sgt.sgl) == pfn_to_page(phys >> PAGE_SHIFT) && sgt.sgl->length == 8192 &&
		      sgt.sgl->offset == 0,
	      "one entry of whole pages", 8192, sgt.sgl->length);
	sg_free_table(&sgt);

	device_release_all_resources(&dma_dev);
	check(!dma_dev.dma_mem, "releasing the resources releases the region", 0, 1);
	mips_dma_free_coherent(nullptr, REGION, backing, phys);

	// An exclusive region never falls back.
	backing = mips_dma_alloc_coherent(nullptr, PAGE_SIZE, &phys, GFP_KERNEL);
	// The bus address equals the physical one this time. The result names only the kind of region,
	// without the exclusive flag that was passed in.
	CHECK_EQ(DMA_MEMORY_IO, dma_declare_coherent_memory(&dma_dev, phys, phys, PAGE_SIZE,
							      DMA_MEMORY_IO | DMA_MEMORY_EXCLUSIVE),
		 "an exclusive region of one page");
	p = mips_dma_alloc_coherent(&dma_dev, PAGE_SIZE, &hpage, GFP_KERNEL);
	check(p == backing, "serves its page", 1, 0);
	// The region's only page is taken by p. A plain region would fall back to the general
	// allocator at this point; the exclusive one has to return null.
	check(!mips_dma_alloc_coherent(&dma_dev, PAGE_SIZE, &hm, GFP_KERNEL), "and then fails", 0, 1);
	mips_dma_free_coherent(&dma_dev, PAGE_SIZE, p, hpage);
	dma_release_declared_memory(&dma_dev);
	check(!dma_dev.dma_mem, "a released region", 0, 1);

	// A managed region released on its own goes with its record.
	CHECK_EQ(DMA_MEMORY_MAP, dmam_declare_coherent_memory(&dma_dev, phys, phys, PAGE_SIZE, DMA_MEMORY_MAP),
		 "a managed region of one page");
	// The resource list was emptied earlier, so the region's record is the only one left, and the
	// count must return to 0.
	dmam_release_declared_memory(&dma_dev);
	check(!dma_dev.dma_mem && resources_of(&dma_dev) == 0, "is released with its record", 0, 1);
	mips_dma_free_coherent(nullptr, PAGE_SIZE, backing, phys);
}

// ---- The firmware fallback's "data" file -------------------------------------------------------

const firmware *fallback_fw;
// Kept apart from the pointer because a callback may be given no image. It is set last, so whoever
// sees it true finds fallback_fw already stored.
bool fallback_done;
void fallback_loaded(const firmware *fw, void *)
{
	fallback_fw = fw;
	fallback_done = true;
}

long pwrite_at(long fd, const char *bytes, size_t count, u64 pos)
{
	// The 64-bit offset travels as two 32-bit words, the low one first: 0x100001000 becomes 0x1000
	// and 1. The 0 before them fills an argument slot of its own.
	return syscall_pwrite64(static_cast<unsigned int>(fd), uptr(bytes), count, 0, static_cast<u32>(pos),
				static_cast<u32>(pos >> 32));
}

// Writes whose end lies beyond what an image may hold are refused: they
// neither land at their offset less 4 GiB nor run past the page array.
void test_firmware_data_limits()
{
	static device fw_dev;
	plain_device(&fw_dev, "dmfw");
	CHECK_EQ(0, request_firmware_nowait(nullptr, true, "dmfw.bin", &fw_dev, GFP_KERNEL, nullptr, fallback_loaded),
		 "a request that falls back to user space");
	// The request returns before its fallback device exists, so the test polls for it, at most 200
	// times 10 ms or about 2 seconds. The check after the loop tells success from running out of
	// time.
	for (int i = 0; i < 200 && !exists("/class/firmware/dmfw.bin/loading"); i++)
		msleep(10);
	check(exists("/class/firmware/dmfw.bin/loading"), "its fallback device", 1, 0);
	CHECK_EQ(1L, write_text("/class/firmware/dmfw.bin/loading", "1"), "loading starts");
	long fd = syscall_open(uptr("/class/firmware/dmfw.bin/data"), O_WRONLY, 0);
	CHECK_EQ(2L, pwrite_at(fd, "hi", 2, 0), "an image of two bytes");
	// Cut to 32 bits this offset would be 4096, a perfectly ordinary position, so only a check on
	// the full 64-bit value refuses it.
	CHECK_EQ(static_cast<long>(-EFBIG), pwrite_at(fd, "!", 1, 0x100000000ull + 4096),
		 "a write 4 GiB beyond the image");
	static char page[PAGE_SIZE];
	// Offset plus length is exactly 4 GiB, which wraps to 0 in 32 bits and would then look like a
	// very small end.
	CHECK_EQ(static_cast<long>(-EFBIG), pwrite_at(fd, page, sizeof(page), 0x100000000ull - PAGE_SIZE),
		 "a write ending at 4 GiB");
	// The offset is the largest signed 32-bit value, and one more byte puts the end at 0x80000000.
	CHECK_EQ(static_cast<long>(-EFBIG), pwrite_at(fd, "!", 1, 0x7fffffff), "a write ending beyond 2 GiB");
	sys_close(static_cast<unsigned int>(fd));
	CHECK_EQ(1L, write_text("/class/firmware/dmfw.bin/loading", "0"), "loading ends");
	for (int i = 0; i < 200 && !fallback_done; i++)
		msleep(10);
	// The size of 2 also shows that the refused writes did not grow the image. When the callback
	// brought no image, -1 is reported as the size.
	check(fallback_fw && fallback_fw->size == 2 && !memcmp(fallback_fw->data, "hi", 2),
	      "the image is the two bytes written", 2, fallback_fw ? static_cast<long>(fallback_fw->size) : -1);
	release_firmware(fallback_fw);
}

// ---- GPIO edges polled through "value" --------------------------------------------------------

// A chip of two lines; only line 0 has an interrupt (a line of its own on
// the dummy interrupt chip, raised by the test).
int edge_line = -1;
// The level of each line by its offset, written by edge_set and edge_output and read back by
// edge_get.
int edge_levels[2];
int edge_get(gpiochip *, unsigned int offset) { return edge_levels[offset]; }
void edge_set(gpiochip *, unsigned int offset, int value) { edge_levels[offset] = value; }
int edge_input(gpiochip *, unsigned int) { return 0; }
int edge_output(gpiochip *, unsigned int offset, int value)
{
	edge_levels[offset] = value;
	return 0;
}
// The error for offset 1 leaves that line without an interrupt, and the test expects it to have no
// "edge" file.
int edge_irq_of_line(gpiochip *, unsigned int offset) { return offset == 0 ? edge_line : -ENXIO; }

// A base of -1 lets gpiochip_add pick the numbers, so edge_chip.base can be used as a line number
// only after that call.
gpiochip edge_chip = {.label = "dmedge", .direction_input = edge_input, .direction_output = edge_output,
		      .get = edge_get, .set = edge_set, .irq_of_line = edge_irq_of_line, .base = -1, .ngpio = 2};

// Handed to the poll system call as it is, so the order and sizes of the members must match the
// pollfd of the system call interface.
struct poll_record {
	int fd;
	short events;
	short revents;
};

// The events poll reports at once on fd.
int polled(long fd)
{
	// Only POLLPRI is asked for, since poll reports POLLERR unasked. With a timeout of 0 it
	// doesn't wait, so a result of 0 means nothing is pending, and a negative one is the error of
	// the call.
	poll_record r = {static_cast<int>(fd), static_cast<short>(POLLPRI), 0};
	long n = syscall_poll(uptr<void>(&r), 1, 0);
	return n < 0 ? static_cast<int>(n) : r.revents;
}

// The handler of the line, with the trigger it asked for (0: none).
u32 edge_trigger(irq_action **action = nullptr)
{
	// Reads the line's descriptor, so edge_line must be allocated. Without a handler the result is
	// 0 and *action becomes null; otherwise the pointer lets a caller see whether the handler is
	// still the same one.
	irq_action *a = irq_to_desc(static_cast<unsigned int>(edge_line))->action;
	if (action)
		*action = a;
	if (!a)
		return 0;
	check(!strcmp(a->name, "gpiolib") && !a->next, "one handler, \"gpiolib\"", 1, 0);
	return a->flags & (IRQA_TRIGGER_RISING | IRQA_TRIGGER_FALLING);
}

void test_gpio_edges()
{
	edge_line = __irq_alloc_descs(-1, 0, 1, 0, nullptr);
	check(edge_line > 0, "a line for the chip's interrupt", 1, edge_line);
	// The line number is used as an index from here on, so the test can't continue without one.
	if (edge_line <= 0)
		return;
	irq_set_chip_and_handler(static_cast<unsigned int>(edge_line), &dummy_irq_chip, handle_simple_irq);
	CHECK_EQ(0, gpiochip_add(&edge_chip), "a chip whose line has an interrupt");
	char path[64], number[16];
	for (int i = 0; i < 2; i++) {
		snprintf(number, sizeof(number), "%d", edge_chip.base + i);
		CHECK_EQ(static_cast<long>(strlen(number)), write_text("/class/gpio/export", number), "exported");
	}
	char dir[40];
	snprintf(dir, sizeof(dir), "/class/gpio/gpio%d/", edge_chip.base);
	// Every call writes into the one path buffer, so a result is good only until the next call and
	// two of them can't be used side by side.
	auto file = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", dir, name);
		return path;
	};
	snprintf(path, sizeof(path), "/class/gpio/gpio%d/edge", edge_chip.base + 1);
	check(!exists(path), "a line without interrupt has no edge file", 0, 1);
	check(reads(file("edge"), "none\n"), "edges start off", 0, 0);
	CHECK_EQ(-EINVAL, write_text(file("edge"), "up"), "an unknown edge");
	// 7 counts the newline: the file accepts it and reports the whole text as written.
	CHECK_EQ(7L, write_text(file("edge"), "rising\n"), "rising");
	gpio_descriptor *desc = gpio_to_desc(static_cast<unsigned int>(edge_chip.base));
	check(reads(file("edge"), "rising\n") && edge_trigger() == IRQA_TRIGGER_RISING &&
		      test_bit(GPIOD_USED_AS_IRQ, &desc->flags),
	      "arms the rising edge and marks the line", IRQA_TRIGGER_RISING, edge_trigger());

	// Poll "value": nothing until the interrupt, then priority and error.
	long fd = syscall_open(uptr<const char>(file("value")), O_RDONLY, 0);
	char buf[8];
	// Poll on a sysfs file reports changes since it was last read, so this read sets the starting
	// point. Without it the next check could see an event although no edge has occurred.
	syscall_read(static_cast<unsigned int>(fd), uptr(buf), sizeof(buf));
	CHECK_EQ(0, polled(fd), "no edge yet");
	unsigned long flags;
	// The handler is called here as if by the interrupt itself, which means with local interrupts
	// off.
	local_irq_save(flags);
	generic_handle_irq(static_cast<unsigned int>(edge_line));
	local_irq_restore(flags);
	// Gives a notification that is deferred out of the interrupt time to reach the poller.
	msleep(20);
	CHECK_EQ(static_cast<int>(POLLPRI | POLLERR), polled(fd), "an edge wakes the poller of value");
	sys_close(static_cast<unsigned int>(fd));

	// Active-low turns one armed edge into the other; both stay as they are.
	CHECK_EQ(1L, write_text(file("active_low"), "1"), "active low");
	check(gpiod_is_active_low(desc) && !gpiod_is_active_low(nullptr), "the line is active low, no line is not", 1,
	      0);
	// The file speaks of the logical edge and keeps "rising". The trigger belongs to the
	// electrical level, which is inverted now, so it has to be the falling one.
	check(edge_trigger() == IRQA_TRIGGER_FALLING && reads(file("edge"), "rising\n"),
	      "the rising edge of an active-low line is the falling one", IRQA_TRIGGER_FALLING, edge_trigger());
	write_text(file("edge"), "both");
	irq_action *before, *after;
	// Remembers the handler before the polarity changes. Both edges stay both when inverted, so
	// the same action pointer afterwards shows that the interrupt was not freed and requested
	// again.
	edge_trigger(&before);
	write_text(file("active_low"), "0");
	check(edge_trigger(&after) == (IRQA_TRIGGER_RISING | IRQA_TRIGGER_FALLING) && before == after,
	      "with both edges nothing is set up again", 1, 0);
	write_text(file("edge"), "none");
	check(!edge_trigger() && !test_bit(GPIOD_USED_AS_IRQ, &desc->flags), "none frees the interrupt", 0, 1);
	// Arms the line once more, so that unexporting has an interrupt to free.
	write_text(file("edge"), "falling");
	snprintf(number, sizeof(number), "%d", edge_chip.base);
	write_text("/class/gpio/unexport", number);
	check(!edge_trigger() && !test_bit(GPIOD_USED_AS_IRQ, &desc->flags), "and so does unexporting", 0, 1);
	// The chip goes first, because edge_irq_of_line hands out edge_line for as long as the chip is
	// registered.
	gpiochip_remove(&edge_chip);
	irq_free_descs(static_cast<unsigned int>(edge_line), 1);
}

}  // namespace

// The order matters in one place: test_coherent_regions uses bare_dev as its device without a
// region, and test_properties is what registers it.
void test_device_periphery()
{
	test_cpu_devices();
	test_components();
	test_attribute_containers();
	test_properties();
	test_coherent_regions();
	test_firmware_data_limits();
	test_gpio_edges();
}

