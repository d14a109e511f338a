// Power states, saved configuration and resets against the emulator's bus
// model: the power-management capability's states and delays, refused and
// invalid transitions, the BARs a soft reset loses, save and restore with
// retries, the saved-state blob, the PME poll, and the choice and wrapping
// of reset methods (PCI Express, power management, the parent bridge's
// secondary bus reset).
#include "fake_pci_env.h"

#include <cstring>

#include "fakes.h"
#include "slab.h"

namespace {

using namespace quarn;
using sim::PciHeaderFunction;
using Bar = PciHeaderFunction::Bar;
using PM = PciHeaderFunction::PowerManagement;

PciHeaderFunction::Ids ids(u16 vendor, u16 device)
{
	PciHeaderFunction::Ids i;
	i.vendor = vendor;
	i.device = device;
	i.class_code = 0xff0000;
	return i;
}

// Starts each test with an empty bus and log. Functions get their capabilities before the scan,
// because the core reads the power-management registers while it sets a device up.
struct PciPower : ::testing::Test {
	fake_pci::host host;
	void SetUp() override
	{
		fake_pci::reset_bus();
		fakes::clear_kernel_log();
		pci_core_flags = 0;
	}
	void TearDown() override { host.remove(); }
	static bool logged(const std::string &text) { return fakes::kernel_log().find(text) != std::string::npos; }

	// A function at 00:03.0 with a 4 KiB memory BAR and the capability.
	sim::GenericPciFunction *function(const PM &pm, const std::string &location = "3")
	{
		sim::GenericPciFunction *f = fake_pci::add_function(location, ids(0x1234, 0x0001));
		f->set_bar(0, {sim::PciSpace::Mem, 0x1000});
		f->set_power_management(pm);
		return f;
	}
	// The bridge windows are sized before anything is assigned, since a BAR behind a bridge takes
	// its address from the bridge's window. The checks are EXPECTs because an ASSERT cannot be
	// used in a function that returns a value.
	pci_dev *scan_and_assign(unsigned int bus, unsigned int dev_fn)
	{
		EXPECT_NE(nullptr, host.scan());
		pci_bus_size_bridges(host.bus);
		pci_bus_assign_resources(host.bus);
		pci_dev *dev = fake_pci::find(bus, dev_fn);
		EXPECT_NE(nullptr, dev);
		return dev;
	}
};

TEST_F(PciPower, TheCapabilityIsReadAtSetUp)
{
	PM pm;
	pm.d1 = pm.d2 = true;
	// Bit n stands for state n: 0x18 is bits 3 and 4.
	pm.pme = 0x18;  // D3hot, D3cold
	function(pm);
	PM future;
	future.version = 4;
	function(future, "4");
	ASSERT_NE(nullptr, host.scan());
	pci_dev *dev = fake_pci::find(0, PCI_DEVFN(3, 0));
	EXPECT_NE(0, dev->pm_cap_pos);
	EXPECT_TRUE(dev->d1_ok && dev->d2_ok);
	EXPECT_EQ(0x18, dev->pme_states);
	EXPECT_TRUE(dev->pme_polled);
	// A function that can signal PME from some state is marked as able to wake the system.
	EXPECT_TRUE(dev->dev.power.flags & DEV_PM_CAN_WAKEUP);
	EXPECT_EQ(10u, dev->d3_delay_ms);
	EXPECT_TRUE(logged("supports D1 D2\n")) << fakes::kernel_log();
	EXPECT_TRUE(logged("PME# supported from D3hot D3cold\n")) << fakes::kernel_log();

	pci_dev *newer = fake_pci::find(0, PCI_DEVFN(4, 0));
	EXPECT_EQ(0, newer->pm_cap_pos) << "a version above 3 is not used";
	EXPECT_TRUE(logged("pci 0000:00:04.0: unsupported PM cap regs version (4)\n")) << fakes::kernel_log();
}

// With no_soft_reset left false, the function resets itself on the way from D3hot to D0 and loses
// its BARs. The core has to write them back from its own resources, as nothing was saved here.
TEST_F(PciPower, D3hotAndBackSleepsTwiceAndRewritesTheBarsASoftResetLost)
{
	PM pm;
	pm.d2 = true;
	sim::GenericPciFunction *f = function(pm);
	pci_dev *dev = scan_and_assign(0, PCI_DEVFN(3, 0));
	u32 assigned = f->bar_address(0);
	ASSERT_NE(0u, assigned);
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_MEMORY);
	// Set by hand so that the next request is a real change from a known state.
	dev->power_state = PCI_D0;
	// Drops whatever the scan and the assignment slept, so that just the transitions are compared.
	fake_pci::sleeps().clear();

	EXPECT_EQ(0, pci_set_power_state(dev, PCI_D3hot));
	EXPECT_EQ(PCI_D3hot, dev->power_state);
	// Asks the emulated function itself, so this is the state in its register and not the core's
	// record of it.
	EXPECT_EQ(3, f->power_state());
	EXPECT_EQ(0, pci_set_power_state(dev, PCI_D0));
	EXPECT_EQ(PCI_D0, dev->power_state);
	// 10 ms going into D3hot and 10 ms coming out.
	EXPECT_EQ((std::vector<unsigned int>{10, 10}), fake_pci::sleeps());
	EXPECT_EQ(1u, f->resets()) << "leaving D3hot reset the function";
	EXPECT_EQ(assigned, f->bar_address(0)) << "the BAR was written back";

	// D2 is a busy-wait, not a sleep.
	fake_pci::sleeps().clear();
	EXPECT_EQ(0, pci_set_power_state(dev, PCI_D2));
	EXPECT_EQ(PCI_D2, dev->power_state);
	EXPECT_TRUE(fake_pci::sleeps().empty());
	EXPECT_EQ(0, pci_set_power_state(dev, PCI_D0));

	// No soft reset: the BARs stay and nothing is rewritten.
	fake_pci::reset_bus();
	// The host is used for a second scan, so the first bus goes first. f and dev point into the
	// old set-up and are replaced below before they are used again.
	host.remove();
	pm.no_soft_reset = true;
	f = function(pm);
	dev = scan_and_assign(0, PCI_DEVFN(3, 0));
	dev->power_state = PCI_D0;
	EXPECT_EQ(0, pci_set_power_state(dev, PCI_D3hot));
	EXPECT_EQ(0, pci_set_power_state(dev, PCI_D0));
	EXPECT_EQ(0u, f->resets());
}

// Tells apart the ways a request can end: an error for a forbidden order or an unsupported state,
// success with the state unchanged when the device ignores the write, and success with nothing
// done when the bridge forbids the state.
TEST_F(PciPower, TransitionsThatCannotBeMade)
{
	PM pm;
	pm.d1 = true;
	function(pm);
	PM stuck;
	stuck.ignore_writes = true;
	function(stuck, "4");
	fake_pci::add_function("5", ids(0x1234, 0x0002));  // no capability
	function(PM{}, "6");				  // neither D1 nor D2
	ASSERT_NE(nullptr, host.scan());

	pci_dev *dev = fake_pci::find(0, PCI_DEVFN(3, 0));
	dev->power_state = PCI_D0;
	ASSERT_EQ(0, pci_set_power_state(dev, PCI_D3hot));
	// From D3hot the way to D1 leads through D0, so the request fails although the function
	// supports D1.
	EXPECT_EQ(-EINVAL, pci_set_power_state(dev, PCI_D1));
	EXPECT_TRUE(logged("pci 0000:00:03.0: invalid power transition (from state 3 to 1)\n")) << fakes::kernel_log();
	EXPECT_EQ(PCI_D3hot, dev->power_state);

	pci_dev *refusing = fake_pci::find(0, PCI_DEVFN(4, 0));
	refusing->power_state = PCI_D0;
	EXPECT_EQ(0, pci_set_power_state(refusing, PCI_D3hot)) << "a refused change still succeeds";
	// The state is read back after the write, so the record follows the device and not the
	// request.
	EXPECT_EQ(PCI_D0, refusing->power_state);
	EXPECT_TRUE(logged("pci 0000:00:04.0: Refused to change power state, currently in D0\n"))
		<< fakes::kernel_log();

	pci_dev *bare = fake_pci::find(0, PCI_DEVFN(5, 0));
	EXPECT_EQ(-EIO, pci_set_power_state(bare, PCI_D3hot));
	EXPECT_EQ(PCI_D0, bare->power_state) << "the platform fallback";
	EXPECT_EQ(PCI_D0, pci_choose_state(bare, PM_EVENT_SUSPEND));

	pci_dev *plain = fake_pci::find(0, PCI_DEVFN(6, 0));
	plain->power_state = PCI_D0;
	EXPECT_EQ(-EIO, pci_set_power_state(plain, PCI_D1));
	// The raw call does not lower the state itself; the wrapper on the next check does.
	EXPECT_EQ(-EINVAL, pci_raw_set_power_state(plain, PCI_D3cold));
	EXPECT_EQ(0, pci_set_power_state(plain, PCI_D3cold)) << "D3cold is reached as D3hot";
	EXPECT_EQ(PCI_D3hot, plain->power_state);
	EXPECT_EQ(PCI_D3hot, pci_choose_state(plain, PM_EVENT_SUSPEND));
	EXPECT_EQ(PCI_D0, pci_choose_state(plain, PM_EVENT_ON));

	// A bridge that forbids D1 and D2 makes those requests do nothing.
	dev->power_state = PCI_D0;
	pci_set_power_state(dev, PCI_D0);
	// The function does support D1, so it is this flag that stops the change. The answer is 0,
	// unlike the -EIO of the function without D1.
	dev->no_d1d2 = true;
	EXPECT_EQ(0, pci_set_power_state(dev, PCI_D1));
	EXPECT_EQ(PCI_D0, dev->power_state);
}

TEST_F(PciPower, SaveAndRestoreWithTheBarRetries)
{
	sim::GenericPciFunction *f = fake_pci::add_function("3", ids(0x1234, 0x0001));
	f->set_bar(0, {sim::PciSpace::Mem, 0x1000});
	// This BAR keeps 0x40000000 whatever is written to it.
	f->set_bar(1, {sim::PciSpace::Mem, 0x1000, false, false, PciHeaderFunction::BarFault::Stuck, 0x40000000});
	pci_dev *dev = scan_and_assign(0, PCI_DEVFN(3, 0));
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	u32 bar0 = f->bar_address(0);

	ASSERT_EQ(0, pci_save_state(dev));
	EXPECT_TRUE(dev->config_saved);
	// The stuck BAR keeps its own address: what was saved is what it reads.
	dev->saved_config[5] = 0x50100000;
	f->reset();
	EXPECT_EQ(0u, f->command());
	fake_pci::sleeps().clear();
	pci_restore_state(dev);
	EXPECT_EQ(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, f->command());
	EXPECT_EQ(bar0, f->bar_address(0));
	// The parentheses matter: ten elements of value 1, where braces would give the two elements 10
	// and 1.
	EXPECT_EQ(std::vector<unsigned int>(10, 1), fake_pci::sleeps()) << "ten retries, 1 ms apart, then given up";
	EXPECT_FALSE(dev->config_saved);

	// Nothing saved: nothing restored.
	f->reset();
	// The first restore used the saved state up, so this one must leave the command register at
	// its reset value.
	pci_restore_state(dev);
	EXPECT_EQ(0u, f->command());
}

// The blob is the 64-byte header followed by capability records. A record has its id at +0, its
// size at +4 and its data at +8, so the PCI-X record starts at 64, its size is at 68 and its data
// at 72. With 2 bytes of data the next record starts at 74, and its size of 0 at 78 marks the end.
TEST_F(PciPower, TheSavedStateBlob)
{
	sim::GenericPciFunction *x = fake_pci::add_function("3", ids(0x1234, 0x0001));
	// These bytes follow the id and next pointer, so 0x23 0x00 is the command word at offset 2 of
	// the capability.
	x->add_capability({PCI_CAP_ID_PCIX, {0x23, 0x00, 0, 0, 0, 0}});
	fake_pci::add_function("4", ids(0x1234, 0x0002));
	ASSERT_NE(nullptr, host.scan());
	pci_dev *pcix = fake_pci::find(0, PCI_DEVFN(3, 0));
	pci_dev *plain = fake_pci::find(0, PCI_DEVFN(4, 0));

	EXPECT_EQ(nullptr, pci_store_saved_state(pcix)) << "nothing saved yet";
	ASSERT_EQ(0, pci_save_state(pcix));
	pci_saved_state *blob = pci_store_saved_state(pcix);
	ASSERT_NE(nullptr, blob);
	const u8 *b = reinterpret_cast<const u8 *>(blob);
	// The records follow each other unpadded: a word of the blob is read
	// where it stands, at any alignment.
	auto word_at = [b](unsigned int offset) {
		u32 word;
		std::memcpy(&word, b + offset, sizeof(word));
		return word;
	};
	EXPECT_EQ(0x00011234u, word_at(0)) << "the ids first";
	EXPECT_EQ(PCI_CAP_ID_PCIX, b[64]);
	EXPECT_EQ(2u, word_at(68));
	EXPECT_EQ(0x23, b[72]) << "the PCI-X command";
	EXPECT_EQ(0u, word_at(78)) << "the end marker";

	EXPECT_EQ(-EINVAL, pci_load_saved_state(plain, blob)) << "no PCI-X buffer to load into";
	EXPECT_FALSE(plain->config_saved);
	// Uses up the saved state, so that config_saved being true below can come from the load alone.
	pci_restore_state(pcix);
	EXPECT_EQ(0, pci_load_and_free_saved_state(pcix, &blob));
	EXPECT_EQ(nullptr, blob);
	EXPECT_TRUE(pcix->config_saved);
	// A null blob is accepted and simply drops the state that was loaded.
	EXPECT_EQ(0, pci_load_saved_state(pcix, nullptr));
	EXPECT_FALSE(pcix->config_saved);
}

TEST_F(PciPower, WakeUpAndThePmePoll)
{
	PM pm;
	// Bit 3 alone, so wake-up from D0 has to be refused below.
	pm.pme = 0x08;  // from D3hot only
	pm.pme_pending = true;
	sim::GenericPciFunction *f = function(pm);
	ASSERT_NE(nullptr, host.scan());
	pci_dev *dev = fake_pci::find(0, PCI_DEVFN(3, 0));
	EXPECT_TRUE(pci_pme_capable(dev, PCI_D3hot));
	EXPECT_FALSE(pci_pme_capable(dev, PCI_D0));

	// The set-up switched PME off, clearing the status that was pending.
	u16 pmcsr;
	pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr);
	EXPECT_EQ(0, pmcsr & (PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE));

	EXPECT_EQ(-ENODEV, pci_enable_wake(dev, PCI_D0, true)) << "no PME from D0 and no platform";
	EXPECT_FALSE(dev->wake_armed);
	EXPECT_EQ(0, pci_enable_wake(dev, PCI_D3hot, true));
	EXPECT_TRUE(dev->wake_armed);
	// wake_armed is the core's record; this read checks that the enable bit reached the device.
	pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr);
	EXPECT_TRUE(pmcsr & PCI_PM_CTRL_PME_ENABLE);

	// The poll finds the device's PME and stops it.
	f->signal_pme();
	pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr);
	EXPECT_TRUE(pmcsr & PCI_PM_CTRL_PME_STATUS);
	EXPECT_EQ(1, fake_pci::run_delayed_work());
	pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr);
	EXPECT_EQ(0, pmcsr & (PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE)) << "status cleared, PME off";
	// Nothing is pending this time. The work queues itself again as long as the list has a device
	// on it.
	EXPECT_EQ(1, fake_pci::run_delayed_work()) << "rescheduled while the device is on the list";

	EXPECT_EQ(0, pci_enable_wake(dev, PCI_D3hot, false));
	EXPECT_FALSE(dev->wake_armed);
	// Disabling the wake-up takes the device off the list but leaves the work already queued. That
	// last run finds the list empty and does not queue another.
	EXPECT_EQ(1, fake_pci::run_delayed_work());
	EXPECT_EQ(0, fake_pci::run_delayed_work()) << "an empty list is not scanned again";

	// Without this flag the request is refused, even though the function can still signal PME from
	// D3hot.
	dev->dev.power.flags &= ~DEV_PM_CAN_WAKEUP;
	EXPECT_EQ(-EINVAL, pci_enable_wake(dev, PCI_D3hot, true));
}

// ---- Resets ---------------------------------------------------------------------------------------

struct NotifyLog {
	// The log is static because the handler is a plain function pointer with no object to write
	// to. true is the call before a reset and false the one after it.
	static std::vector<bool> &calls()
	{
		static std::vector<bool> c;
		return c;
	}
	static void notify(pci_dev *, bool prepare) { calls().push_back(prepare); }
};
// The initialisers go by position, and the fifth handler is the reset notification.
const pci_error_handlers notify_handlers = {nullptr, nullptr, nullptr, nullptr, NotifyLog::notify, nullptr};
pci_driver_descriptor notified_driver = {.name = "notified", .err_handler = &notify_handlers};

// The function has no PCI Express capability and keeps its state through D3hot, which leaves the
// bridge's bus reset. That one is open to it because no other device shares the bus.
TEST_F(PciPower, ALoneFunctionBehindABridgeIsResetThroughTheBridge)
{
	fake_pci::add_bridge("9");
	PM pm;
	pm.no_soft_reset = true;  // so no power-management reset
	sim::GenericPciFunction *f = function(pm, "9/0");
	pci_dev *dev = scan_and_assign(1, PCI_DEVFN(0, 0));
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_MEMORY);
	u32 bar = f->bar_address(0);
	dev->power_state = PCI_D0;
	dev->driver = &notified_driver;
	NotifyLog::calls().clear();
	fake_pci::sleeps().clear();

	// Probing just asks whether a method exists: the single reset and the two sleeps counted below
	// come from the next call.
	EXPECT_EQ(0, pci_probe_reset_function(dev));
	EXPECT_EQ(0, pci_reset_function(dev));
	EXPECT_EQ((std::vector<unsigned int>{2, 1000}), fake_pci::sleeps()) << "a 2 ms pulse and a second's wait";
	EXPECT_EQ(1u, f->resets());
	// A bus reset clears the command register and the BARs, so their old values show that the
	// state was saved before and written back after.
	EXPECT_EQ(PCI_COMMAND_MEMORY, f->command()) << "restored";
	EXPECT_EQ(bar, f->bar_address(0));
	EXPECT_EQ((std::vector<bool>{true, false}), NotifyLog::calls());
	u16 ctrl;
	pci_read_config_word(dev->bus->bridge_dev, PCI_BRIDGE_CONTROL, &ctrl);
	// If the bit stayed set, the bus behind the bridge would be held in reset.
	EXPECT_EQ(0, ctrl & PCI_BRIDGE_CTL_BUS_RESET) << "the pulse ended";

	// The bus form resets the same, and the try form gives up on a lock.
	fake_pci::sleeps().clear();
	EXPECT_EQ(0, pci_reset_bus(dev->bus));
	EXPECT_EQ(2u, f->resets());
	// With the device's lock taken, the try forms must return at once and not wait; the reset
	// count stays at 2.
	fake_pci::hold_mutex(&dev->dev.mutex, true);
	EXPECT_EQ(-EAGAIN, pci_try_reset_function(dev));
	EXPECT_EQ(-EAGAIN, pci_try_reset_bus(dev->bus));
	EXPECT_EQ(2u, f->resets());
	EXPECT_EQ(PCI_COMMAND_MEMORY, f->command()) << "restored after the refusal too";
	fake_pci::hold_mutex(&dev->dev.mutex, false);
	// Taken off again so that TearDown removes a device without a driver.
	dev->driver = nullptr;
}

// Function-level reset is preferred to the power-management reset, and each leaves its own mark:
// one sleep of 100 ms, or 10 ms into D3hot and 10 ms out.
TEST_F(PciPower, TheFirstMethodOfferedIsUsed)
{
	// Two functions behind a bridge: no bus reset for either.
	fake_pci::add_bridge("9");
	PM nsr;
	nsr.no_soft_reset = true;
	function(nsr, "9/0");
	// A second device on the same bus: resetting the bus for one would reset the other as well, so
	// the method is not offered.
	function(nsr, "9/1");
	// A PCI Express function with function-level reset and the PM reset.
	sim::GenericPciFunction *flr = function(PM{}, "3");
	// The body without the id and next pointer: 0x3a + 2 = 0x3c bytes, the length of a version 2
	// capability.
	std::vector<u8> exp(0x3a, 0);
	exp[0] = 0x02;	    // version 2, an endpoint
	// Body byte 5 is offset 7 of the capability, the top byte of the device capabilities at 4 to
	// 7. Its bit 4 is therefore bit 24 + 4 = 28, function-level reset.
	exp[5] = 0x10;	    // device capabilities bit 28
	flr->add_capability({PCI_CAP_ID_EXP, exp});
	sim::GenericPciFunction *pm = function(PM{}, "4");
	// No capability and no bridge above it, so none of the methods applies.
	fake_pci::add_function("5", ids(0x1234, 0x0003));
	pci_dev *flr_dev = scan_and_assign(0, PCI_DEVFN(3, 0));

	pci_dev *pair = fake_pci::find(1, PCI_DEVFN(0, 0));
	EXPECT_EQ(-ENOTTY, pci_probe_reset_function(pair));
	EXPECT_EQ(-ENOTTY, pci_reset_function(pair));
	EXPECT_EQ(-ENOTTY, pci_reset_function(fake_pci::find(0, PCI_DEVFN(5, 0)))) << "no method at all";

	fake_pci::sleeps().clear();
	flr_dev->power_state = PCI_D0;
	EXPECT_EQ(0, pci_reset_function(flr_dev));
	EXPECT_EQ((std::vector<unsigned int>{100}), fake_pci::sleeps()) << "function-level reset, not PM";
	// Shows that the function was not taken through D3hot, which would have counted a soft reset
	// here.
	EXPECT_EQ(0u, flr->resets());

	pci_dev *pm_dev = fake_pci::find(0, PCI_DEVFN(4, 0));
	pm_dev->power_state = PCI_D0;
	fake_pci::sleeps().clear();
	EXPECT_EQ(0, pci_reset_function(pm_dev));
	EXPECT_EQ((std::vector<unsigned int>{10, 10}), fake_pci::sleeps());
	EXPECT_EQ(1u, pm->resets());
	pm_dev->power_state = PCI_D3hot;
	// The answer is -EINVAL and not -ENOTTY: the method exists but cannot run from the recorded
	// state.
	EXPECT_EQ(-EINVAL, __pci_reset_function(pm_dev)) << "a PM reset starts from D0";
}

}  // namespace
