// Exception-table sort, search and trimming.
#include <gtest/gtest.h>

#include "extable.h"

using namespace quarn;

namespace {

TEST(ExceptionTable, SearchOfZeroOneAndTwoEntries)
{
	// Each entry pairs an instruction address with the address of its fixup.
	exception_table_entry one[1] = {{0x80101000, 0x80109000}};
	exception_table_entry two[2] = {{0x80101000, 0x80109000}, {0x80101008, 0x80109008}};

	// An empty table: last is one entry below first, and nothing is read.
	EXPECT_EQ(nullptr, exception_table_bsearch(two + 1, two, 0x80101008));

	// The last argument is the last entry itself, not one past it, so a table of one entry passes
	// the same pointer twice.
	EXPECT_EQ(&one[0], exception_table_bsearch(one, one, 0x80101000));
	// One address just below the only entry and one just above it, so the search has to run out on
	// either side.
	EXPECT_EQ(nullptr, exception_table_bsearch(one, one, 0x80100ffc));
	EXPECT_EQ(nullptr, exception_table_bsearch(one, one, 0x80101004));

	EXPECT_EQ(&two[0], exception_table_bsearch(two, two + 1, 0x80101000));
	EXPECT_EQ(&two[1], exception_table_bsearch(two, two + 1, 0x80101008));
	// Falls between the two entries; the address after it lies above both.
	EXPECT_EQ(nullptr, exception_table_bsearch(two, two + 1, 0x80101004));
	EXPECT_EQ(nullptr, exception_table_bsearch(two, two + 1, 0x8010100c));
}

TEST(ExceptionTable, SortedTableFindsEveryEntryAndNothingElse)
{
	exception_table_entry table[9];
	// Addresses in a scrambled order, one above the sign bit.
	const unsigned long insns[9] = {0x80100040, 0x80100008, 0xc0000000, 0x80100010, 0x80100000,
					0x80100030, 0x80100020, 0x80100018, 0x80100028};
	// The fixup is derived from the address, so a lookup after the sort also shows that both
	// fields of an entry moved together.
	for (int i = 0; i < 9; i++)
		table[i] = {insns[i], insns[i] + 1};
	// Here the end is one past the last entry, unlike in the search, which takes table + 8 for the
	// same nine entries.
	exception_table_sort(table, table + 9);
	for (int i = 1; i < 9; i++)
		EXPECT_LT(table[i - 1].insn, table[i].insn) << i;
	for (unsigned long insn : insns) {
		const exception_table_entry *e = exception_table_bsearch(table, table + 8, insn);
		ASSERT_NE(nullptr, e) << std::hex << insn;
		EXPECT_EQ(insn + 1, e->fixup);
		// The addresses are at least 8 apart, so adding 4 never hits another entry.
		EXPECT_EQ(nullptr, exception_table_bsearch(table, table + 8, insn + 4));
	}
}

TEST(ExceptionTable, DuplicateAddressesFindEither)
{
	exception_table_entry table[3] = {{0x100, 1}, {0x104, 2}, {0x104, 3}};
	// Which of the two equal entries is found is left open, so only the address is checked and not
	// the fixup.
	const exception_table_entry *e = exception_table_bsearch(table, table + 2, 0x104);
	ASSERT_NE(nullptr, e);
	EXPECT_EQ(0x104u, e->insn);
}

TEST(ExceptionTable, DropRangeTrimsBothEnds)
{
	// Initialisation area [0x1000, 0x1100).
	const exception_table_entry table[5] = {{0x1000, 0}, {0x10fc, 0}, {0x2000, 0}, {0x3000, 0}, {0x1100, 0}};
	const exception_table_entry *t = table;
	// The fifth entry is outside the count and so is not part of the table passed in.
	unsigned int count = 4;
	// 0x1000 and 0x10fc lie inside the area and are dropped from the front: the start moves on by
	// two entries and the count falls from 4 to 2. The table is const, so trimming changes only
	// the pointer and the count.
	exception_table_drop_range(&t, &count, 0x1000, 0x100);
	EXPECT_EQ(&table[2], t);
	EXPECT_EQ(2u, count);

	const exception_table_entry init_only[2] = {{0x1000, 0}, {0x1004, 0}};
	t = init_only;
	count = 2;
	exception_table_drop_range(&t, &count, 0x1000, 0x100);
	// When every entry is dropped only the count matters; where the pointer ends up is not
	// checked.
	EXPECT_EQ(0u, count);
}

}  // namespace
