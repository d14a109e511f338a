// Log dumpers: registration, which reasons reach which client, and the
// line and buffer readers.
#include "../kernel_errno.h"

#include "../../../kernel/printk/log.h"
#include "errno.h"
#include "fake_log_env.h"
#include "kmsg_dump.h"
#include "printk.h"

using namespace quarn;

namespace {

std::vector<std::string> lines;
std::vector<std::string> buffers;
int dumps;

// Runs as the client's dump operation. Each call yields one line until none is left, and len, not
// a terminator, says how long it is. dumps counts the calls even when there are no lines.
void read_lines(kmsg_dump_client *dumper, kmsg_dump_reason)
{
	char line[256];
	size_t len;
	dumps++;
	while (kmsg_dump_get_line(dumper, true, line, sizeof(line), &len))
		lines.emplace_back(line, len);
}

// Chosen by the test before a run. It must not exceed the 256 bytes of buf, since it is passed on
// as the size of that array.
size_t buffer_size;
void read_buffers(kmsg_dump_client *dumper, kmsg_dump_reason)
{
	char buf[256];
	size_t len;
	dumps++;
	while (kmsg_dump_get_buffer(dumper, false, buf, buffer_size, &len))
		buffers.emplace_back(buf, len);
}

class DumpTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_log::reset_all();
		lines.clear();
		buffers.clear();
		dumps = 0;
		client = kmsg_dump_client{};
		client.list = {nullptr, nullptr};
	}
	void TearDown() override
	{
		// The client is a member of the fixture and must be off the dumper list before it is
		// destroyed. The check leaves alone a client that the test has already unregistered.
		if (client.registered)
			kmsg_dump_unregister(&client);
	}
	kmsg_dump_client client;
};

TEST_F(DumpTest, Registration)
{
	EXPECT_EQ(kmsg_dump_register(&client), -EINVAL) << "a client needs a dump operation";
	client.dump = read_lines;
	EXPECT_EQ(kmsg_dump_register(&client), 0);
	EXPECT_EQ(kmsg_dump_register(&client), -EBUSY);
	EXPECT_EQ(kmsg_dump_unregister(&client), 0);
	EXPECT_EQ(kmsg_dump_unregister(&client), -EINVAL);
}

TEST_F(DumpTest, LinesWithTheSyslogPrefix)
{
	client.dump = read_lines;
	kmsg_dump_register(&client);
	printk(KERN_ERR "one\n");
	printk(KERN_INFO "two\n");
	kmsg_dump_run(KMSG_DUMP_OOPS);
	EXPECT_EQ(lines, (std::vector<std::string>{"<3>one\n", "<6>two\n"}));
	char line[64];
	size_t len;
	EXPECT_FALSE(kmsg_dump_get_line(&client, true, line, sizeof(line), &len))
		<< "outside a dump nothing is returned";
}

// max_reason starts at 0 from the cleared client, and dumps tells whether the client was called.
// Setting it to KMSG_DUMP_PANIC then shuts out KMSG_DUMP_OOPS, which ranks after it, even with
// always_kmsg_dump on.
TEST_F(DumpTest, WhichReasonsReachAClient)
{
	client.dump = read_lines;
	kmsg_dump_register(&client);
	kmsg_dump_run(KMSG_DUMP_RESTART);
	EXPECT_EQ(dumps, 0) << "reasons after an oops only with always_kmsg_dump";
	always_kmsg_dump = true;
	kmsg_dump_run(KMSG_DUMP_RESTART);
	EXPECT_EQ(dumps, 1);
	client.max_reason = KMSG_DUMP_PANIC;
	kmsg_dump_run(KMSG_DUMP_OOPS);
	EXPECT_EQ(dumps, 1) << "beyond the client's maximum reason";
	kmsg_dump_run(KMSG_DUMP_PANIC);
	EXPECT_EQ(dumps, 2);
}

TEST_F(DumpTest, BuffersComeNewestFirst)
{
	client.dump = read_buffers;
	kmsg_dump_register(&client);
	printk("aaaa\n");
	printk("bbbb\n");
	printk("cccc\n");
	buffer_size = 12;  // each line measures 8 with its "<4>": one fits
	kmsg_dump_run(KMSG_DUMP_PANIC);
	EXPECT_EQ(buffers, (std::vector<std::string>{"cccc\n", "bbbb\n", "aaaa\n"}));
	buffers.clear();
	// Two lines of 8 fill 16 exactly and are accepted. Buffers go from newest to oldest, but the
	// lines inside one stay in the order they were logged. The second run starts again from the
	// newest record, so all three lines return.
	buffer_size = 16;
	kmsg_dump_run(KMSG_DUMP_PANIC);
	EXPECT_EQ(buffers, (std::vector<std::string>{"bbbb\ncccc\n", "aaaa\n"}));
}

}  // namespace
