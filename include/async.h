// Asynchronous calls: initialisation code runs a function in a workqueue
// worker and later waits until every call up to a cookie has finished,
// within one domain or across all registered domains.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

using async_cookie_t = u64;
using async_func_t = void (*)(void *data, async_cookie_t cookie);
// Stands for everything when synchronising.
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;

// Pending calls in cookie order; registered domains are also seen by the
// domain-less waits (async_synchronize_full).
struct async_domain {
	list_link pending;
	bool registered;
};

#define ASYNC_DOMAIN(name) ::quarn::async_domain name = {LIST_HEAD_INIT(name.pending), true}
#define ASYNC_DOMAIN_EXCLUSIVE(name) ::quarn::async_domain name = {LIST_HEAD_INIT(name.pending), false}

// The call's cookie; when memory is short or too many calls are queued the
// function runs at once in the caller.
async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain);
// Waits until every call with a cookie below cookie has finished (domain
// null: in all registered domains).
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_full_domain(async_domain *domain);
// Waits until every asynchronous call scheduled so far has finished.
void async_synchronize_full();
void async_unregister_domain(async_domain *domain);
// The current task is a worker running an asynchronous call.
bool current_is_async();

}  // namespace quarn
