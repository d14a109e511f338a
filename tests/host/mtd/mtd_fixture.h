// What the MTD host tests share: a master whose methods only count their
// calls (for geometry and entry-point rules), RAM chips, the kernel log,
// and a fixture that leaves the registry empty after every test.
#pragma once

#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_mtd_env.h"
#include "errno.h"
#include "fakes.h"
#include "mtd.h"
#include "mtd_internal.h"
#include "ram_mtd.h"
#include "slab.h"

namespace mtdtest {

using namespace quarn;

// A device of any geometry with no cells: read fills 0x5A and answers
// `read_result`, every other filled slot counts its call.
struct counting_master {
	mtd_device mtd = {};
	int read_calls = 0;
	int read_result = 0;
	int erase_calls = 0;
	int unlock_calls = 0;
	int unlock_result = 0;
};

inline counting_master *counting_of(mtd_device *mtd) { return container_of(mtd, &counting_master::mtd); }

inline int counting_read(mtd_device *mtd, loff_t, size_t len, size_t *done, u8 *buf)
{
	counting_master *m = counting_of(mtd);
	m->read_calls++;
	memset(buf, 0x5A, len);
	*done = len;
	return m->read_result;
}

inline int counting_erase(mtd_device *mtd, mtd_erase_request *req)
{
	counting_of(mtd)->erase_calls++;
	req->state = MTD_ERASE_DONE;
	mtd_erase_callback(req);
	return 0;
}

inline int counting_unlock(mtd_device *mtd, loff_t, u64)
{
	counting_master *m = counting_of(mtd);
	m->unlock_calls++;
	return m->unlock_result;
}

inline void counting_setup(counting_master *m, const char *name, u64 size, u32 erasesize, u32 writesize = 512)
{
	m->mtd.type = MTD_NANDFLASH;
	m->mtd.flags = MTD_WRITABLE;
	m->mtd.name = name;
	m->mtd.size = size;
	m->mtd.erasesize = erasesize;
	m->mtd.writesize = writesize;
	m->mtd.read = counting_read;
	m->mtd.erase = counting_erase;
}

inline ram_mtd *make_ram(const char *name, u64 size, u32 erasesize, u32 writesize, u32 oobsize,
			 u32 ecc_strength = 1, u32 seed = 1)
{
	ram_mtd_config config = {};
	config.name = name;
	config.size = size;
	config.erasesize = erasesize;
	config.writesize = writesize;
	config.oobsize = oobsize;
	config.ecc_strength = ecc_strength;
	config.seed = seed;
	return ram_mtd_create(&config);
}

// The "mtdparts=" parser on the parser list, once per process.
inline void register_cmdline_parser()
{
	static bool registered;
	if (!registered)
		cmdlinepart_init();
	registered = true;
}

inline bool log_has(const std::string &text) { return fakes::kernel_log().find(text) != std::string::npos; }

// Every test starts and ends with no device, partition or fake state.
class MtdTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_mtd::reset();
		mtd_core_init();
		fakes::clear_kernel_log();
	}

	void TearDown() override
	{
		for (mtd_device *mtd : masters)
			mtd_remove_partitions(mtd);
		mtd_table_lock();
		while (mtd_device *mtd = __mtd_next_device(0)) {
			mtd->use_count = 0;
			mtd_table_unlock();
			mtd_registry_remove(mtd);
			mtd_table_lock();
		}
		mtd_table_unlock();
		for (ram_mtd *ram : rams)
			ram_mtd_destroy(ram);
		for (counting_master *m : countings)
			delete m;
		fakes::fail_allocations_after(-1);
	}

	// A RAM chip freed after the test (and its partitions removed).
	ram_mtd *ram(const char *name, u64 size, u32 erasesize, u32 writesize, u32 oobsize, u32 ecc = 1)
	{
		ram_mtd *r = make_ram(name, size, erasesize, writesize, oobsize, ecc);
		rams.push_back(r);
		masters.push_back(&r->mtd);
		return r;
	}

	// A counting master that outlives the test body, as the registry's
	// devices must.
	counting_master &counting(const char *name, u64 size, u32 erasesize, u32 writesize = 512)
	{
		auto *m = new counting_master;
		counting_setup(m, name, size, erasesize, writesize);
		countings.push_back(m);
		masters.push_back(&m->mtd);
		return *m;
	}

	std::vector<counting_master *> countings;
	std::vector<ram_mtd *> rams;
	std::vector<mtd_device *> masters;
};

}  // namespace mtdtest
