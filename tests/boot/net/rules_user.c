/*
 * Policy rules from user mode: the dump of the default rules, a rule
 * without a priority, the TOS and goto checks, unresolved gotos resolved
 * when their target appears, deletion of permanent and missing rules.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>

#include "nl_test.h"

/* The rule message header and attributes. */
struct rule_hdr {
	/* Eight single bytes followed by one 32-bit word leave no padding, so the struct is 12 bytes.
	   That size is also the offset where the attributes begin, which is why sizeof is handed to
	   nl_req_init and nl_attr_find. */
	unsigned char family, dst_len, src_len, tos, table, res1, res2, action;
	unsigned int flags;
};
enum { RA_GOTO = 4, RA_PRIORITY = 6, RA_TABLE = 15 };
enum { ACT_TO_TABLE = 1, ACT_GOTO = 2, ACT_PROHIBIT = 8 };
#define RULE_PERMANENT 0x01
#define RULE_UNRESOLVED 0x04
#define EPERM_ 1
#define ENOENT_ 2

/* Shared by each dump and overwritten by the next one, so dump_rules copies what the checks need
   into the caller's array. */
static struct nl_msgbuf msgs[16];
/* Raised before each request is built, so no two requests of this run carry the same number. */
static unsigned int seq = 100;

struct rule_seen {
	unsigned int priority, table, flags, action;
};

/* The rules of family 2 in dump order; their count. */
static int dump_rules(int fd, struct rule_seen *out, int max)
{
	struct nl_req req;
	struct rule_hdr *h = nl_req_init(&req, RTM_GETRULE, NLM_F_DUMP, ++seq, sizeof(*h));
	h->family = 2;
	int n = nl_dump(fd, &req, msgs, 16, 0, 0);
	/* A negative n skips the loop and is returned as it is; find then sees no rules and answers
	   -1. */
	for (int i = 0; i < n && i < max; i++) {
		struct nlmsghdr *m = (struct nlmsghdr *)msgs[i].data;
		struct rule_hdr *r = NLMSG_DATA(m);
		struct nlattr *p = nl_attr_find(m, sizeof(*r), RA_PRIORITY);
		struct nlattr *t = nl_attr_find(m, sizeof(*r), RA_TABLE);
		/* A missing priority attribute reads as 0, so the check for rule 0 holds whether the dump
		   spells the zero out or leaves it away. */
		out[i].priority = p ? nl_attr_u32(p) : 0;
		/* The attribute comes first because the header's table field is one byte and cannot hold a
		   number above 255. */
		out[i].table = t ? nl_attr_u32(t) : r->table;
		out[i].flags = r->flags;
		out[i].action = r->action;
	}
	return n;
}

static int find(const struct rule_seen *r, int n, unsigned int priority)
{
	/* The first match in dump order wins. Callers must test for -1 before they index with the
	   result. */
	for (int i = 0; i < n; i++)
		if (r[i].priority == priority)
			return i;
	return -1;
}

/* A rule request: priority < 0 and table < 0 leave the attribute out. */
static int rule_talk(int fd, int type, unsigned char action, unsigned char tos, long priority, long table, long target,
		     unsigned int flags)
{
	struct nl_req req;
	struct rule_hdr *h = nl_req_init(&req, type, type == RTM_NEWRULE ? NLM_F_CREATE : 0, ++seq, sizeof(*h));
	h->family = 2;
	h->action = action;
	h->tos = tos;
	h->flags = flags;
	/* Only a negative value leaves an attribute out, so 0 can still be sent as a real priority,
	   table or target. */
	if (priority >= 0)
		nl_req_put_u32(&req, RA_PRIORITY, (unsigned int)priority);
	if (table >= 0)
		nl_req_put_u32(&req, RA_TABLE, (unsigned int)table);
	if (target >= 0)
		nl_req_put_u32(&req, RA_GOTO, (unsigned int)target);
	return nl_talk(fd, &req);
}

static void test_messages(void)
{
	int fd = (int)nl_socket(NETLINK_ROUTE);
	CHECK(fd >= 0, "routing netlink socket");
	struct rule_seen r[16];
	/* Has to come before any rule is added, since exactly the three defaults are expected. */
	int n = dump_rules(fd, r, 16);
	CHECK_EQ(n, 3, "three default rules");
	if (n == 3) {
		CHECK_EQ(r[0].priority, 0, "rule 0 first");
		CHECK_EQ(r[0].table, 255, "rule 0 -> table 255 (local)");
		CHECK_EQ(r[1].priority, 32766, "then rule 32766");
		CHECK_EQ(r[1].table, 254, "rule 32766 -> table 254 (main)");
		CHECK_EQ(r[2].priority, 32767, "then rule 32767");
		CHECK_EQ(r[2].table, 253, "rule 32767 -> table 253 (default)");
	}

	CHECK_EQ(rule_talk(fd, RTM_NEWRULE, ACT_TO_TABLE, 0, -1, 100, -1, 0), 0, "a rule without priority");
	n = dump_rules(fd, r, 16);
	/* With no priority given the kernel picks one: 32765 is one below 32766, the first default
	   after rule 0. */
	int i = find(r, n, 32765);
	CHECK(i >= 0, "it gets priority 32765");
	if (i >= 0)
		CHECK_EQ(r[i].table, 100, "with its table 100");

	/* This request and the next two must leave nothing at 500, because the goto added there
	   afterwards is looked up by that priority alone. */
	CHECK_EQ(rule_talk(fd, RTM_NEWRULE, ACT_TO_TABLE, 0x03, 500, 254, -1, 0), -EINVAL, "TOS 0x03: EINVAL");
	CHECK_EQ(rule_talk(fd, RTM_NEWRULE, ACT_GOTO, 0, 500, -1, 400, 0), -EINVAL,
		 "a goto to a priority below its own: EINVAL");
	CHECK_EQ(rule_talk(fd, RTM_NEWRULE, ACT_GOTO, 0, 500, -1, 500, 0), -EINVAL,
		 "a goto to its own priority: EINVAL");
	CHECK_EQ(rule_talk(fd, RTM_NEWRULE, ACT_GOTO, 0, 500, -1, 600, 0), 0, "a goto to a missing priority");
	n = dump_rules(fd, r, 16);
	i = find(r, n, 500);
	CHECK(i >= 0 && (r[i].flags & RULE_UNRESOLVED), "reported unresolved (0x04)");
	/* What the new rule does is of no matter here; its priority 600 is what the goto at 500 waits
	   for. The check then reads rule 500 again, not the new one. */
	CHECK_EQ(rule_talk(fd, RTM_NEWRULE, ACT_PROHIBIT, 0, 600, -1, -1, 0), 0, "its target appears");
	n = dump_rules(fd, r, 16);
	i = find(r, n, 500);
	CHECK(i >= 0 && !(r[i].flags & RULE_UNRESOLVED), "resolved once its target appears");

	CHECK_EQ(rule_talk(fd, RTM_NEWRULE, ACT_TO_TABLE, 0, 700, 254, -1, RULE_PERMANENT), 0, "a permanent rule");
	/* A delete names its rule by priority alone: action and TOS are 0 and the other attributes are
	   left out. This rule stays behind when the test ends. */
	CHECK_EQ(rule_talk(fd, RTM_DELRULE, 0, 0, 700, -1, -1, 0), -EPERM_, "deleting it: EPERM");
	CHECK_EQ(rule_talk(fd, RTM_DELRULE, 0, 0, 4242, -1, -1, 0), -ENOENT_, "deleting a rule that is not there: ENOENT");
	/* The target goes before the goto, so that the goto is still there to be seen losing it. */
	CHECK_EQ(rule_talk(fd, RTM_DELRULE, 0, 0, 600, -1, -1, 0), 0, "deleting the goto's target");
	n = dump_rules(fd, r, 16);
	i = find(r, n, 500);
	CHECK(i >= 0 && (r[i].flags & RULE_UNRESOLVED), "the goto is unresolved again");
	CHECK_EQ(rule_talk(fd, RTM_DELRULE, 0, 0, 500, -1, -1, 0), 0, "deleting the goto");
	CHECK_EQ(rule_talk(fd, RTM_DELRULE, 0, 0, 32765, -1, -1, 0), 0, "deleting rule 32765");
	nl_close(fd);
}

int main(void)
{
	test_messages();
	return quarn_test_finish();
}
