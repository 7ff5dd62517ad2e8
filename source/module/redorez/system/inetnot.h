/* Notify mesh: servers known by numeric server ids (sids) send each other
 * small command messages over TCP. A node listens for other servers, opens
 * one outgoing connection per sid on the first send, logs in on it with a
 * keyed digest and a time stamp, keeps it alive with pings, closes it when
 * idle, and hands messages and connection news to its owner as events.
 *
 * Logins are refused, and no listener starts, while no key is set, unless
 * the insecure setting (NOTIFY_OPT_INSECURE) allows it. The login time
 * window is 300 s from creation.
 *
 * Threads: the mesh mutex guards everything in the mesh and is held by
 * every operation; async_notify_wait holds it for its whole round, the
 * socket core's wait included, and lets a call waiting for it go first, so
 * a call waits at most the round in progress. Its core locks itself, so
 * async_notify_wake may be called from any thread at any time. One thread
 * pumps the mesh. */
#ifndef REDOREZ_SYSTEM_INETNOT_H
#define REDOREZ_SYSTEM_INETNOT_H

#include <stdint.h>
#include <sys/socket.h>

#include "system/inetnot_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct async_notify async_notify;

/* user events (u32 total, u16 kind, i32 wparam, i32 lparam, payload) */
#define NOTIFY_EVT_DATA 1 /* sid, command, payload */
#define NOTIFY_EVT_LOGIN_IN 2 /* sid, hid */
#define NOTIFY_EVT_LOGIN_OUT 4 /* sid, hid */
#define NOTIFY_EVT_CLOSED_IN 8 /* sid, hid, socket error and close code */
#define NOTIFY_EVT_CLOSED_OUT 16 /* sid, hid, socket error and close code */
#define NOTIFY_EVT_ERROR 32 /* sid or -1, hid or 0, code or text */
#define NOTIFY_EVT_CORE 64 /* + the core event kind */

/* close codes the mesh gives its connections */
#define NOTIFY_CLOSE_BAD_DIGEST 8001
#define NOTIFY_CLOSE_BAD_TIME 8002
#define NOTIFY_CLOSE_BAD_TARGET 8003
#define NOTIFY_CLOSE_NOT_INCOMING 8004
#define NOTIFY_CLOSE_BAD_STATE 8005
#define NOTIFY_CLOSE_REPLACED 8010
#define NOTIFY_CLOSE_SHORT 8020 /* a message too short for its command */
#define NOTIFY_CLOSE_REFUSED 8100 /* + the peer's refusal code */
#define NOTIFY_CLOSE_CONFLICT 8163
#define NOTIFY_CLOSE_NOT_LOGGED_IN 8200
#define NOTIFY_CLOSE_ERROR_NOTICE 8200 /* + the notice's code */
#define NOTIFY_CLOSE_IDLE 8301
#define NOTIFY_CLOSE_ESTAB_NODE 8801
#define NOTIFY_CLOSE_ESTAB_MODE 8802

/* async_notify_setting options */
#define NOTIFY_OPT_PRESET 0
#define NOTIFY_OPT_IDLE_KICK 1
#define NOTIFY_OPT_PING_INTERVAL 2
#define NOTIFY_OPT_KEEPALIVE 3
#define NOTIFY_OPT_SNDBUF 4
#define NOTIFY_OPT_RCVBUF 5
#define NOTIFY_OPT_SEND_LIMIT 6
#define NOTIFY_OPT_WINDOW 7
#define NOTIFY_OPT_BLACK_TIME 8
#define NOTIFY_OPT_CORE_TIMEOUT 9
#define NOTIFY_OPT_EVENT_MASK 10
#define NOTIFY_OPT_LOG_MASK 11
#define NOTIFY_OPT_RTT 12
#define NOTIFY_OPT_COUNT_OUT 13
#define NOTIFY_OPT_COUNT_IN 14
/* value 1: accept logins and listen without a key (trusted networks and
 * tests only); 0 refuses them again */
#define NOTIFY_OPT_INSECURE 15

/* log categories */
#define NOTIFY_LOG_INFO 1
#define NOTIFY_LOG_DENY 2
#define NOTIFY_LOG_ERROR 4
#define NOTIFY_LOG_WARNING 8
#define NOTIFY_LOG_DEBUG 16

/* async_notify_listen results besides the core's */
#define NOTIFY_LISTEN_NO_KEY -20
#define NOTIFY_LISTEN_BAD_FLAGS -21

typedef void (*async_notify_log_fn)(const char *text, void *user);
/* seconds on the wall clock's scale */
typedef int64_t (*async_notify_clock_fn)(void);

async_notify *async_notify_new(int sid);
void async_notify_delete(async_notify *mesh);

/* one round: the core's with at most millisec of waiting, the events it
 * gave, then the once-a-second pings and idle kicks */
void async_notify_wait(async_notify *mesh, int millisec);
void async_notify_wake(async_notify *mesh);

/* -1 none; with a null buffer the payload size (not taken); -2 buffer too
 * small (kept); else the payload size (taken) */
long async_notify_next_event(async_notify *mesh, int *event, long *wparam, long *lparam, void *buffer,
                             long size);

/* hid, the core's negative result, NOTIFY_LISTEN_NO_KEY or
 * NOTIFY_LISTEN_BAD_FLAGS (negative flags or bit 2: a header kind that
 * cannot carry the mesh's messages) */
long async_notify_listen(async_notify *mesh, const struct sockaddr *addr, int addrlen, int flags);
/* 0; -1 unknown hid; -2 not a listener */
int async_notify_close_listener(async_notify *mesh, long hid, int code);
int async_notify_listener_port(async_notify *mesh, long hid);

/* 0; -1 sid unknown; -2 black-listed; -3 connect failed; -4 no node entry;
 * -5 command 0x8000 or more; -6 the own sid; the core's result - 1000 */
int async_notify_send(async_notify *mesh, int sid, int cmd, const void *data, long size);
/* direction 1 incoming, 2 outgoing; 0, or -1 when there is none */
int async_notify_drop_sid(async_notify *mesh, int sid, int direction, int code);

void async_notify_server_set(async_notify *mesh, int sid, const struct sockaddr *addr, int addrlen);
void async_notify_server_forget(async_notify *mesh, int sid);
void async_notify_server_forget_all(async_notify *mesh);
int async_notify_sid_list(async_notify *mesh, int *sids, int capacity);

void async_notify_allowlist_add(async_notify *mesh, const void *addr, int length);
void async_notify_allowlist_remove(async_notify *mesh, const void *addr, int length);
void async_notify_allowlist_clear(async_notify *mesh);
void async_notify_allowlist_enable(async_notify *mesh, int on);

void async_notify_set_own_sid(async_notify *mesh, int sid);
void async_notify_set_key(async_notify *mesh, const void *key, int length);
long async_notify_setting(async_notify *mesh, int option, long value);

async_notify_log_fn async_notify_set_logger(async_notify *mesh, async_notify_log_fn fn);
void *async_notify_set_logger_user(async_notify *mesh, void *user);
void async_notify_console_log(const char *text, void *user);

/* the clock of login stamps, black-list and once-a-second work; null puts
 * time() back. For tests. */
void async_notify_set_clock(async_notify *mesh, async_notify_clock_fn seconds);

#ifdef __cplusplus
}
#endif

#endif
