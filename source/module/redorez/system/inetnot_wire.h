/* Messages of the notify mesh between servers (inside a 4-byte
 * little-endian length frame that counts itself; every field is
 * little-endian) and its login digest. */
#ifndef REDOREZ_SYSTEM_INETNOT_WIRE_H
#define REDOREZ_SYSTEM_INETNOT_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOTIFY_CMD_LOGIN 0x6801 /* 52 bytes */
#define NOTIFY_CMD_LOGIN_REPLY 0x6802 /* 4 bytes */
#define NOTIFY_CMD_DATA 0x6803 /* 4 bytes and the payload */
#define NOTIFY_CMD_PING 0x6804 /* 8 bytes */
#define NOTIFY_CMD_PONG 0x6805 /* 8 bytes */
#define NOTIFY_CMD_ERROR 0x6806 /* 4 bytes */

#define NOTIFY_LOGIN_SIZE 52
#define NOTIFY_LOGIN_SIGNED 20 /* bytes of a login the digest covers */

/* login reply codes */
#define NOTIFY_LOGIN_OK 0
#define NOTIFY_LOGIN_BAD_DIGEST 1
#define NOTIFY_LOGIN_BAD_TIME 2
#define NOTIFY_LOGIN_BAD_TARGET 3
#define NOTIFY_LOGIN_NOT_INCOMING 4
#define NOTIFY_LOGIN_BAD_STATE 5

/* One message as read off the wire. */
typedef struct notify_msg {
	int cmd; /* NOTIFY_CMD_* */
	int word; /* second u16: reply or error code, data command */
	uint32_t sender_sid; /* login */
	uint32_t target_sid; /* login */
	uint64_t seconds; /* login: sender's wall clock */
	char digest[32]; /* login: lower-case hexadecimal */
	uint32_t stamp; /* ping, pong */
	const unsigned char *payload; /* data: points into the message */
	long payload_size;
} notify_msg;

/* 0 read; 1 not a mesh command (the first word is outside 0x6801..0x6806);
 * -1 too short for its command (or for a command word): nothing of it may
 * be trusted. */
int notify_msg_parse(const void *data, long size, notify_msg *msg);

/* A login of NOTIFY_LOGIN_SIZE bytes, signed with the key. */
void notify_msg_login(unsigned char out[NOTIFY_LOGIN_SIZE], uint32_t sender_sid, uint32_t target_sid,
                      uint64_t seconds, const void *key, long keylen);
/* The 4-byte head of a login reply, data message or error notice. */
void notify_msg_head(unsigned char out[4], int cmd, int word);
/* A ping or pong. */
void notify_msg_stamp(unsigned char out[8], int cmd, uint32_t stamp);

/* The login digest: MD4's compression (RFC 1320) over the input in 64-byte
 * blocks, a last partial block filled with zero bytes, with no padding or
 * length block (peers compute it this way, so it stays); the state as 32
 * lower-case hexadecimal digits and a NUL. */
void async_notify_digest(const void *data, long size, char out[33]);
/* The digest of the first NOTIFY_LOGIN_SIGNED bytes of a login and the key. */
void notify_login_digest(const unsigned char *login, const void *key, long keylen, char out[33]);
/* 1 when the n bytes are equal; takes the same time wherever they differ. */
int notify_equal_const(const void *a, const void *b, long n);

#ifdef __cplusplus
}
#endif

#endif
