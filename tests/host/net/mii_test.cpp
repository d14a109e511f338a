// The MII library against a fake clause 22 PHY (its registers, a link bit
// that latches low, a log of the registers read): link settings both
// ways, the link test, autonegotiation restarts, the carrier and duplex
// that follow the PHY, and the MII socket requests.
#include <gtest/gtest.h>

#include <vector>

#include "net/ethtool.h"
#include "net/mii.h"
#include "net/sch_generic.h"
#include "net_test.h"

namespace {

using namespace quarn;

// Runs the MII library against a PHY made of plain memory. The library's register callbacks,
// fake_read and fake_write, find the FakePhy through a global pointer that the fixture aims at its
// own instance, and only address 5 answers. A test sets registers or the link, calls the library,
// then checks the result, the mii record, the registers and the logs of accesses. Each test starts
// with autonegotiation complete and both sides offering up to 100 Mb/s full duplex.
struct FakePhy {
	u16 regs[32] = {};
	bool link = true;
	// Stands for a link loss not yet noticed: the next status read reports the link down and
	// clears this.
	bool latched_low = false;
	std::vector<int> reads;
	std::vector<std::pair<int, int>> writes;  // (register, value)
	int writes_elsewhere = 0;	       // to another PHY address
};
// The callbacks receive only the device, so the PHY has to be reached through a global. It is
// valid only while a fixture exists.
FakePhy *phy;

int fake_read(net_device *, int addr, int reg)
{
	// An absent PHY reads as all ones.
	if (addr != 5)
		return 0xFFFF;
	phy->reads.push_back(reg);
	if (reg == MII_BMSR) {
		// The link bit comes from link and the latch, so the value of that bit in regs has no
		// effect.
		int v = phy->regs[MII_BMSR] & ~BMSR_LSTATUS;
		if (phy->link && !phy->latched_low)
			v |= BMSR_LSTATUS;
		phy->latched_low = false;
		return v;
	}
	return phy->regs[reg];
}

void fake_write(net_device *, int addr, int reg, int value)
{
	if (addr != 5) {
		phy->writes_elsewhere++;
		return;
	}
	phy->writes.push_back({reg, value});
	// The value is kept as written. Bits that real hardware clears by itself, such as the restart
	// bit, stay set, and tests can look for them.
	phy->regs[reg] = static_cast<u16>(value);
}

class Mii : public net_test::Fixture {
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		phy = &fake;
		fake.regs[MII_BMCR] = BMCR_ANENABLE;
		fake.regs[MII_BMSR] = 0x782D;
		fake.regs[MII_ADVERTISE] = 0x01E1;
		// This is the 0x01E1 advertised above plus acknowledge (0x4000) and pause (0x0400).
		fake.regs[MII_LPA] = 0x45E1;
		fd = net_env::make_device("eth0");
		mii.phy_addr = 5;
		// Five bits each, for 32 PHY addresses and 32 registers.
		mii.phy_addr_mask = 0x1F;
		mii.reg_mask = 0x1F;
		mii.dev = fd->dev;
		mii.read_reg = fake_read;
		mii.write_reg = fake_write;
	}
	void TearDown() override
	{
		net_env::destroy_device(fd);
		Fixture::TearDown();
	}
	bool read_of(int reg) const
	{
		for (int r : fake.reads)
			if (r == reg)
				return true;
		return false;
	}
	// Port and PHY address are filled with values the library accepts, so a test can spoil one
	// field and know what caused the refusal.
	ethtool_link_settings settings(u32 speed, u8 duplex, u8 autoneg, u32 advertising = 0)
	{
		ethtool_link_settings c{};
		// The speed is split over a low and a high field, which the setter fills together.
		ethtool_cmd_speed_set(&c, speed);
		c.duplex = duplex;
		c.port = PORT_MII;
		c.phy_address = 5;
		c.autoneg = autoneg;
		c.advertising = advertising;
		return c;
	}

	FakePhy fake;
	net_env::fake_device *fd = nullptr;
	mii_phy_link mii{};
};

TEST_F(Mii, GetSettingsOfTheNegotiatedLink)
{
	ethtool_link_settings c{};
	ASSERT_EQ(mii_ethtool_gset(&mii, &c), 0);
	EXPECT_EQ(c.supported, 0x2CFu);
	EXPECT_EQ(c.advertising, 0x2CFu) << "twisted pair, MII, autonegotiation and the four speeds";
	EXPECT_EQ(c.lp_advertising, 0x204Fu) << "the partner's speeds, pause and acknowledge";
	EXPECT_EQ(ethtool_cmd_speed(&c), 100u);
	EXPECT_EQ(c.duplex, DUPLEX_FULL) << "0x01E1 against 0x01E1: 100 Mb/s full duplex";
	EXPECT_EQ(c.autoneg, AUTONEG_ENABLE);
	EXPECT_EQ(c.port, PORT_MII);
	EXPECT_EQ(c.phy_address, 5);
	EXPECT_EQ(c.mdio_support, ETH_MDIO_SUPPORTS_C22);
	EXPECT_EQ(mii.duplex_full, 1u);

	// Before autonegotiation completes the partner is unknown.
	fake.regs[MII_BMSR] &= ~BMSR_ANEGCOMPLETE;
	ASSERT_EQ(mii_ethtool_gset(&mii, &c), 0);
	EXPECT_EQ(c.lp_advertising, 0u);
	// With the partner's abilities unknown there is no common mode, and the result falls back to
	// 10 Mb/s half duplex.
	EXPECT_EQ(ethtool_cmd_speed(&c), 10u);
	EXPECT_EQ(c.duplex, DUPLEX_HALF);
	EXPECT_EQ(mii.duplex_full, 0u);
}

TEST_F(Mii, GetSettingsOfForcedAndGigabitLinks)
{
	struct Case {
		const char *protects;
		u16 bmcr;
		bool gigabit;
		// The local and the partner's register hold their 1000 Mb/s bits in different positions,
		// hence the separate ADVERTISE and LPA constants.
		u16 ctrl1000, stat1000;
		u32 speed;
		u8 duplex;
	} cases[] = {
		{"forced 100 full", BMCR_SPEED100 | BMCR_FULLDPLX, false, 0, 0, 100, DUPLEX_FULL},
		{"forced 10 half", 0, false, 0, 0, 10, DUPLEX_HALF},
		{"forced 1000", BMCR_SPEED1000 | BMCR_FULLDPLX, false, 0, 0, 1000, DUPLEX_FULL},
		{"both speed bits: 100", BMCR_SPEED1000 | BMCR_SPEED100, false, 0, 0, 100, DUPLEX_HALF},
		{"negotiated 1000 full", BMCR_ANENABLE, true, ADVERTISE_1000FULL, LPA_1000FULL, 1000, DUPLEX_FULL},
		{"negotiated 1000 half", BMCR_ANENABLE, true, ADVERTISE_1000HALF | ADVERTISE_1000FULL, LPA_1000HALF,
		 1000, DUPLEX_HALF},
	};
	for (const Case &k : cases) {
		fake.regs[MII_BMCR] = k.bmcr;
		fake.regs[MII_CTRL1000] = k.ctrl1000;
		fake.regs[MII_STAT1000] = k.stat1000;
		mii.gigabit = k.gigabit;
		ethtool_link_settings c{};
		ASSERT_EQ(mii_ethtool_gset(&mii, &c), 0) << k.protects;
		EXPECT_EQ(ethtool_cmd_speed(&c), k.speed) << k.protects;
		EXPECT_EQ(c.duplex, k.duplex) << k.protects;
		EXPECT_EQ(c.autoneg, k.bmcr & BMCR_ANENABLE ? AUTONEG_ENABLE : AUTONEG_DISABLE) << k.protects;
		// The two values differ by 0x30, the half and full duplex 1000 Mb/s modes.
		EXPECT_EQ(c.supported, k.gigabit ? 0x2FFu : 0x2CFu) << k.protects;
	}
}

TEST_F(Mii, SetSettingsForcedAndNegotiated)
{
	// 0x0400 has no part in speed, duplex or autonegotiation, so it must survive both forced
	// settings below.
	fake.regs[MII_BMCR] = BMCR_ANENABLE | BMCR_SPEED1000 | 0x0400;
	ethtool_link_settings c = settings(100, DUPLEX_FULL, AUTONEG_DISABLE);
	ASSERT_EQ(mii_ethtool_sset(&mii, &c), 0);
	// Traced: 0x1440 without the 0x3140 bits is 0x0400, and adding 100 Mb/s and full duplex gives
	// 0x2500.
	EXPECT_EQ(fake.regs[MII_BMCR], 0x2100 | 0x0400) << "0x3140 cleared, 0x2100 set, other bits kept";
	EXPECT_EQ(mii.duplex_full, 1u);
	EXPECT_EQ(mii.force_media, 1u);

	c = settings(10, DUPLEX_HALF, AUTONEG_DISABLE);
	ASSERT_EQ(mii_ethtool_sset(&mii, &c), 0);
	// 10 Mb/s half duplex is the absence of speed and duplex bits, so only the unrelated bit is
	// left.
	EXPECT_EQ(fake.regs[MII_BMCR], 0x0400);
	EXPECT_EQ(mii.duplex_full, 0u);

	// Negotiation: 10 full and 100 half with symmetric pause.
	fake.regs[MII_ADVERTISE] = 0x01E1 | 0x8000;
	fake.writes.clear();
	// The speed and duplex passed here do not count when negotiating: 100 full is asked for, yet
	// only the modes in the advertising mask end up in the register.
	c = settings(100, DUPLEX_FULL, AUTONEG_ENABLE,
		     SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half | SUPPORTED_Pause);
	ASSERT_EQ(mii_ethtool_sset(&mii, &c), 0);
	EXPECT_EQ(fake.regs[MII_ADVERTISE], 0x8000 | ADVERTISE_CSMA | ADVERTISE_10FULL | ADVERTISE_100HALF |
						   ADVERTISE_PAUSE_CAP);
	EXPECT_EQ(mii.advertising, static_cast<s32>(fake.regs[MII_ADVERTISE]));
	EXPECT_EQ(fake.regs[MII_BMCR] & 0x1200, 0x1200) << "autonegotiation enabled and restarted";
	EXPECT_EQ(mii.force_media, 0u);
	// The same advertisement again is not written again.
	fake.writes.clear();
	ASSERT_EQ(mii_ethtool_sset(&mii, &c), 0);
	// The one write left is the restart, which happens even if the advertisement is unchanged.
	ASSERT_EQ(fake.writes.size(), 1u);
	EXPECT_EQ(fake.writes[0].first, MII_BMCR);
}

TEST_F(Mii, SetSettingsRefusesWhatThePhyCannotDo)
{
	struct Case {
		const char *protects;
		ethtool_link_settings c;
	};
	std::vector<Case> cases;
	// Apart from the fields named in its label, each case is a request for 100 or 1000 Mb/s or an
	// odd speed on the right port and PHY.
	auto add = [&](const char *what, ethtool_link_settings c) { cases.push_back({what, c}); };
	add("speed 50", settings(50, DUPLEX_FULL, AUTONEG_DISABLE));
	ethtool_link_settings c = settings(100, 2, AUTONEG_DISABLE);
	add("duplex 2", c);
	c = settings(100, DUPLEX_FULL, AUTONEG_DISABLE);
	c.port = 0;
	add("another port", c);
	c = settings(100, DUPLEX_FULL, AUTONEG_DISABLE);
	c.transceiver = 1;
	add("an external transceiver", c);
	c = settings(100, DUPLEX_FULL, AUTONEG_DISABLE);
	c.phy_address = 6;
	add("another PHY", c);
	add("autoneg 2", settings(100, DUPLEX_FULL, 2));
	add("1000 without the gigabit registers", settings(1000, DUPLEX_FULL, AUTONEG_DISABLE));
	// The autonegotiation flag alone names no mode that could be offered.
	add("autonegotiation with no speed", settings(100, DUPLEX_FULL, AUTONEG_ENABLE, SUPPORTED_Autoneg));
	c = settings(100, DUPLEX_FULL, AUTONEG_DISABLE);
	// Together with the low half this is 65536 + 100; a check of the low half alone would take it
	// for a valid 100.
	c.speed_hi = 1;
	add("a speed above 65535", c);
	for (const Case &k : cases) {
		fake.writes.clear();
		EXPECT_EQ(mii_ethtool_sset(&mii, &k.c), -EINVAL) << k.protects;
		// All checks have to come before the first write, or a refused request would leave the PHY
		// half changed.
		EXPECT_TRUE(fake.writes.empty()) << k.protects << ": nothing written";
	}
}

TEST_F(Mii, LinkTestsAndRestarts)
{
	EXPECT_EQ(mii_link_ok(&mii), 1);
	// The first status read uses up the latched loss, so a single read would report a link that is
	// up as down.
	fake.latched_low = true;
	EXPECT_EQ(mii_link_ok(&mii), 1) << "the second read sees the link as it is";
	fake.link = false;
	EXPECT_EQ(mii_link_ok(&mii), 0);

	EXPECT_EQ(mii_nway_restart(&mii), 0);
	EXPECT_EQ(fake.regs[MII_BMCR], BMCR_ANENABLE | BMCR_ANRESTART);
	fake.regs[MII_BMCR] = BMCR_SPEED100;
	fake.writes.clear();
	EXPECT_EQ(mii_nway_restart(&mii), -EINVAL) << "autonegotiation is off";
	EXPECT_TRUE(fake.writes.empty());

	// The extended status register counts only if BMSR announces it, and then it must also list a
	// 1000 Mb/s mode; the three checks add these conditions one by one.
	EXPECT_EQ(mii_check_gmii_support(&mii), 0) << "no extended status";
	fake.regs[MII_BMSR] |= BMSR_ESTATEN;
	EXPECT_EQ(mii_check_gmii_support(&mii), 0);
	fake.regs[MII_ESTATUS] = ESTATUS_1000_TFULL;
	EXPECT_EQ(mii_check_gmii_support(&mii), 1);
}

TEST_F(Mii, TheCarrierFollowsTheLink)
{
	ASSERT_TRUE(netif_carrier_ok(fd->dev));
	fake.link = false;
	mii_check_link(&mii);
	EXPECT_FALSE(netif_carrier_ok(fd->dev));
	// A repeated check with the link still down must leave the carrier as it is.
	mii_check_link(&mii);
	EXPECT_FALSE(netif_carrier_ok(fd->dev));
	fake.link = true;
	mii_check_link(&mii);
	EXPECT_TRUE(netif_carrier_ok(fd->dev));
}

// The second argument of mii_check_media allows it to log, and the third makes it evaluate the
// media even if the link state has not changed. It returns 1 when the duplex was set up or
// changed, and 0 otherwise, even if the carrier changed.
TEST_F(Mii, MediaCheck)
{
	// Unchanged, without initialisation: nothing to learn, nothing read
	// beyond the link.
	EXPECT_EQ(mii_check_media(&mii, 1, 0), 0u);
	EXPECT_FALSE(read_of(MII_ADVERTISE) || read_of(MII_LPA));
	EXPECT_EQ(mii.duplex_full, 0u) << "the duplex is not learnt this way";

	// Initialisation with the link up learns the duplex and says so.
	net_env::clear_log();
	EXPECT_EQ(mii_check_media(&mii, 1, 1), 1u);
	EXPECT_EQ(mii.duplex_full, 1u);
	EXPECT_EQ(mii.advertising, 0x01E1);
	EXPECT_TRUE(net_env::log_has("eth0: link up, 100Mbps, full-duplex, lpa 0x45E1")) << net_env::log();

	// The link drops and comes back at 10 half.
	fake.link = false;
	EXPECT_EQ(mii_check_media(&mii, 1, 0), 0u);
	EXPECT_FALSE(netif_carrier_ok(fd->dev));
	EXPECT_TRUE(net_env::log_has("eth0: link down"));
	fake.link = true;
	// The only mode in common is now 10 half, so the duplex goes from full to half.
	fake.regs[MII_LPA] = LPA_LPACK | ADVERTISE_10HALF | ADVERTISE_CSMA;
	fake.reads.clear();
	EXPECT_EQ(mii_check_media(&mii, 0, 0), 1u) << "the duplex changed";
	EXPECT_TRUE(netif_carrier_ok(fd->dev));
	EXPECT_EQ(mii.duplex_full, 0u);
	// The initialising call stored the advertisement in mii.advertising, so only the partner's
	// register has to be read.
	EXPECT_FALSE(read_of(MII_ADVERTISE)) << "the advertisement already known is used";

	// Forced media: the carrier only.
	mii.force_media = 1;
	fake.link = false;
	// Takes the carrier down first, because without a change of link the next call would have
	// nothing to report.
	mii_check_media(&mii, 0, 0);
	fake.link = true;
	net_env::clear_log();
	EXPECT_EQ(mii_check_media(&mii, 1, 0), 0u);
	// The newline directly after "up" shows that no speed or duplex is added for forced media.
	EXPECT_TRUE(net_env::log_has("eth0: link up\n")) << net_env::log();
	EXPECT_TRUE(netif_carrier_ok(fd->dev));

	// A gigabit partner.
	mii.force_media = 0;
	mii.gigabit = 1;
	// The partner's other register still offers only 10 half and MII_CTRL1000 is zero, so the 1000
	// full result comes from this register alone.
	fake.regs[MII_STAT1000] = LPA_1000FULL;
	net_env::clear_log();
	EXPECT_EQ(mii_check_media(&mii, 1, 1), 1u);
	EXPECT_EQ(mii.duplex_full, 1u);
	EXPECT_TRUE(net_env::log_has("link up, 1000Mbps, full-duplex")) << net_env::log();
}

TEST_F(Mii, SocketRequests)
{
	mii_ioctl_data d{};
	// Starts with an arbitrary value, so that the 0 expected below shows the call wrote it.
	unsigned int changed = 7;
	d.phy_id = 0x3F;  // masked to 0x1F, then replaced by the PHY's address
	d.reg_num = 0x21;  // masked to 1
	// Asking for the PHY's address also reads the register, so both phy_id and val_out are filled.
	ASSERT_EQ(generic_mii_ioctl(&mii, &d, SIOCGMIIPHY, &changed), 0);
	EXPECT_EQ(d.phy_id, 5);
	EXPECT_EQ(d.val_out, 0x782D);
	EXPECT_EQ(changed, 0u);

	// phy_id is still the 5 returned by the call before, and the register requests down to the
	// change to 7 depend on it.
	d.reg_num = MII_LPA;
	ASSERT_EQ(generic_mii_ioctl(&mii, &d, SIOCGMIIREG, nullptr), 0);
	EXPECT_EQ(d.val_out, 0x45E1);

	// Register 0 without reset or autonegotiation forces the media; its
	// duplex bit becomes the record's.
	d.reg_num = MII_BMCR;
	d.val_in = BMCR_FULLDPLX;
	ASSERT_EQ(generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
	EXPECT_EQ(mii.force_media, 1u);
	EXPECT_EQ(mii.duplex_full, 1u);
	EXPECT_EQ(changed, 1u);
	EXPECT_EQ(fake.regs[MII_BMCR], BMCR_FULLDPLX);
	// Autonegotiation ends the forced state, and the record's duplex drops from full to 0, which
	// is reported as a change.
	d.val_in = BMCR_ANENABLE;
	ASSERT_EQ(generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
	EXPECT_EQ(mii.force_media, 0u);
	EXPECT_EQ(mii.duplex_full, 0u);
	EXPECT_EQ(changed, 1u);

	d.reg_num = MII_ADVERTISE;
	d.val_in = 0x0061;
	ASSERT_EQ(generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
	// A write to the advertisement is copied into the record, so that later media checks use the
	// new value; the duplex is not affected.
	EXPECT_EQ(mii.advertising, 0x0061);
	EXPECT_EQ(changed, 0u);

	// Another PHY's registers are written without touching the record.
	d.phy_id = 7;
	d.reg_num = MII_BMCR;
	d.val_in = BMCR_FULLDPLX;
	ASSERT_EQ(generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
	// For the record's own PHY this value would have set force_media, as it did above.
	EXPECT_EQ(fake.writes_elsewhere, 1);
	EXPECT_EQ(mii.force_media, 0u);

	EXPECT_EQ(generic_mii_ioctl(&mii, &d, 0x8946, &changed), -EOPNOTSUPP);
}

}  // namespace
