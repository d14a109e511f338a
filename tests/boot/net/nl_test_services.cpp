// Services of the netlink test kernel: generic netlink families with three
// groups (and an administrative command), with sixteen, and one of fixed
// id 32 (the controller's bucket) whose 190 commands make its description
// nearly a page, and two routing-netlink dumps of
// family 77 and 78 (type 34): one that answers one message per step for
// four steps, one whose first step fails with -EMSGSIZE.
#include "errno.h"
#include "init.h"
#include "net/genetlink.h"
#include "net/rtnetlink.h"

namespace quarn {

namespace {

int nltest_do(skbuff *, genl_request_info *) { return 0; }

const genl_command nltest_ops[] = {
	{nullptr, nltest_do, nullptr, nullptr, 1, 0, 0},
	{nullptr, nltest_do, nullptr, nullptr, 2, 0, GENL_ADMIN_PERM},
};
const genl_mcast_group nltest_groups[] = {{"first"}, {"second"}, {"third"}};

genl_family nltest_family = {};

const genl_command nltest16_ops[] = {{nullptr, nltest_do, nullptr, nullptr, 1, 0, 0}};
const genl_mcast_group nltest16_groups[] = {{"g1"},  {"g2"},  {"g3"},  {"g4"},  {"g5"},  {"g6"},
					     {"g7"},  {"g8"},  {"g9"},  {"g10"}, {"g11"}, {"g12"},
					     {"g13"}, {"g14"}, {"g15"}, {"g16"}};
genl_family nltest16_family = {};

// Id 32 shares the controller's bucket; its description (3,872 bytes) and
// the controller's do not fit one 3,920-byte dump buffer together.
genl_command nltest32_ops[190];
genl_family nltest32_family = {};

int slow_dump(skbuff *skb, netlink_dump_state *cb)
{
	if (cb->args[0] >= 4)
		return 0;
	netlink_msg_header *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE, 4,
					    NLM_F_MULTI);
	if (!nlh)
		return -EMSGSIZE;
	*static_cast<u32 *>(nlmsg_data(nlh)) = static_cast<u32>(cb->args[0]++);
	return static_cast<int>(skb->len);
}

int failing_dump(skbuff *, netlink_dump_state *) { return -EMSGSIZE; }

int nl_test_services_init()
{
	strlcpy(nltest_family.name, "nltest3", sizeof(nltest_family.name));
	nltest_family.version = 1;
	nltest_family.ops = nltest_ops;
	nltest_family.n_ops = 2;
	nltest_family.mcgrps = nltest_groups;
	nltest_family.n_mcgrps = 3;
	__genl_register_family(&nltest_family);
	strlcpy(nltest16_family.name, "nltest16", sizeof(nltest16_family.name));
	nltest16_family.ops = nltest16_ops;
	nltest16_family.n_ops = 1;
	nltest16_family.mcgrps = nltest16_groups;
	nltest16_family.n_mcgrps = 16;
	__genl_register_family(&nltest16_family);
	for (unsigned int i = 0; i < sizeof(nltest32_ops) / sizeof(nltest32_ops[0]); i++)
		nltest32_ops[i] = {nullptr, nltest_do, nullptr, nullptr, static_cast<u8>(i), 0, 0};
	nltest32_family.id = 32;
	strlcpy(nltest32_family.name, "nltest32", sizeof(nltest32_family.name));
	nltest32_family.ops = nltest32_ops;
	nltest32_family.n_ops = sizeof(nltest32_ops) / sizeof(nltest32_ops[0]);
	__genl_register_family(&nltest32_family);
	rtnl_register(77, RTM_GETRULE, nullptr, slow_dump, nullptr);
	rtnl_register(78, RTM_GETRULE, nullptr, failing_dump, nullptr);
	return 0;
}

}  // namespace

late_initcall(nl_test_services_init);

}  // namespace quarn
