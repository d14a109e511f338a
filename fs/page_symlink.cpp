// Symbolic-link bodies kept in the first page of the link's page cache:
// written through the mapping's write_begin/write_end while the link is
// created, read through its readpage when the link is followed. The text
// is stored without a NUL; the inode's size is its length.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "pagemap.h"
#include "pagevec.h"
#include "string.h"

namespace quarn {

namespace {

constexpr size_t LINK_BODY_MAX = PAGE_SIZE - 1;

// The body, NUL-terminated after min(size, 4095) bytes, with the page
// referenced in *pagep; an error pointer when the page cannot be read.
char *page_link_body(dentry *entry, page **pagep)
{
	address_space *mapping = entry->inode->mapping;
	page *pg = read_mapping_page(mapping, 0, nullptr);
	if (IS_ERR(pg))
		return ERR_PTR<char>(PTR_ERR(pg));
	*pagep = pg;
	char *kaddr = static_cast<char *>(page_address(pg));
	loff_t size = entry->inode->size;
	kaddr[size < static_cast<loff_t>(LINK_BODY_MAX) ? size : static_cast<loff_t>(LINK_BODY_MAX)] = 0;
	return kaddr;
}

}  // namespace

int __page_symlink(inode_cache *inode, const char *symname, int len, int nofs)
{
	address_space *mapping = inode->mapping;
	unsigned int flags = AOP_FLAG_UNINTERRUPTIBLE;
	if (nofs)
		flags |= AOP_FLAG_NOFS;
	unsigned int body = static_cast<unsigned int>(len - 1);
	for (;;) {
		page *pg;
		void *fsdata = nullptr;
		int err = pagecache_write_begin(nullptr, mapping, 0, body, flags, &pg, &fsdata);
		if (err)
			return err;
		memcpy(page_address(pg), symname, body);
		err = pagecache_write_end(nullptr, mapping, 0, body, body, pg, fsdata);
		if (err < 0)
			return err;
		if (static_cast<unsigned int>(err) >= body)
			break;
	}
	mark_inode_dirty(inode);
	return 0;
}

int page_symlink(inode_cache *inode, const char *symname, int len)
{
	return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->mapping) & __GFP_FS));
}

const char *page_follow_link_light(dentry *entry, path_walk_state *walk)
{
	page *pg = nullptr;
	nd_set_link(walk, page_link_body(entry, &pg));
	return reinterpret_cast<const char *>(pg);
}

void page_put_link(dentry *, path_walk_state *, void *cookie)
{
	if (cookie)
		put_page(static_cast<page *>(cookie));
}

int page_readlink(dentry *entry, user_ptr<char> buffer, int buflen)
{
	page *pg = nullptr;
	int res = readlink_copy(buffer, buflen, page_link_body(entry, &pg));
	if (pg)
		put_page(pg);
	return res;
}

const inode_ops page_symlink_inode_operations = {
	.follow_link = page_follow_link_light,
	.readlink = generic_readlink,
	.put_link = page_put_link,
};

}  // namespace quarn
