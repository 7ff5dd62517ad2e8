/* Plain C use of the QuickNet facade, built as C so that the header and
 * the handles work for a C program: a client and a server exchange a
 * message on loopback, and a framed socket talks to a core listener. */
#include "quicknet_facade_smoke.h"

#include <string.h>
#include <time.h>

#include "quicknet/QuickNet.h"

static void nap(void)
{
	/* Two milliseconds between polls; with at most 2500 rounds, each loop sleeps about five
	   seconds in total before giving up. */
	struct timespec ts = {0, 2000000};
	nanosleep(&ts, NULL);
}

int smoke_quicknet_exchange(qnet_server *server, int port, char *at_server, char *at_client, int size)
{
	qnet_client *client = qnet_client_new();
	int event = 0, channel = 0, i, n, result = 0;
	uint32_t wparam = 0, lparam = 0, hid = 0;
	char buf[256];

	at_server[0] = 0;
	at_client[0] = 0;
	/* If connect does not return 1, the function fails at once with step 1, before any pumping. */
	if (qnet_client_connect(client, "127.0.0.1", port) != 1) {
		qnet_client_delete(client);
		return 1;
	}
	/* Both sides are pumped until the server reports event 0 with the new client's id in wparam
	   and the client reports itself connected. */
	for (i = 0; i < 2500 && (hid == 0 || !qnet_client_connected(client)); i++) {
		qnet_client_update(client);
		qnet_server_update(server);
		if (qnet_server_read(server, &event, &wparam, &lparam, buf, sizeof(buf)) >= 0 && event == 0)
			hid = wparam;
		nap();
	}
	/* Each later step runs only while result is still 0, so the value returned is the number of
	   the first step that failed. */
	if (hid == 0 || !qnet_client_connected(client)) result = 2;
	if (result == 0 && qnet_client_send(client, 1, "ping", 4) != 1) result = 3;
	if (result == 0 && qnet_server_send(server, hid, 1, "pong", 4) != 1) result = 4;
	for (i = 0; result == 0 && i < 2500 && (at_server[0] == 0 || at_client[0] == 0); i++) {
		qnet_client_update(client);
		qnet_server_update(server);
		/* One byte of buf is held back, and a read is kept only for event 2 with n below size, so
		   the copy and its terminating zero fit in at_server. */
		n = qnet_server_read(server, &event, &wparam, &lparam, buf, sizeof(buf) - 1);
		if (n >= 0 && event == 2 && n < size) {
			memcpy(at_server, buf, (size_t)n);
			at_server[n] = 0;
		}
		/* The loop ends once both at_server and at_client are non-empty, or when the round limit
		   is reached. */
		n = qnet_client_recv(client, &channel, buf, sizeof(buf) - 1);
		if (n >= 0 && n < size) {
			memcpy(at_client, buf, (size_t)n);
			at_client[n] = 0;
		}
		nap();
	}
	qnet_client_disconnect(client);
	qnet_client_delete(client);
	return result;
}

int smoke_sock_to_core(char *at_core, char *at_sock, int size)
{
	async_core *core = qnet_core_new();
	async_sock *sock = qnet_sock_new();
	char text[QNET_ADDRESS_TEXT], buf[256];
	const char *colon;
	long listener, wparam, lparam, n;
	int event, i, result = 0, sent = 0;

	at_core[0] = 0;
	at_sock[0] = 0;
	/* Port 0 lets the system pick a free port; sockname gives the address as text, and the digits
	   after the colon are the port to connect to. */
	listener = qnet_core_new_listen(core, "127.0.0.1", 0, ASYNC_SOCK_HEAD_WORD_LSB);
	if (listener < 0 || qnet_core_sockname(core, listener, text, sizeof(text)) != 0 ||
	    (colon = strchr(text, ':')) == NULL) {
		result = 1;
	} else if (qnet_sock_connect(sock, "127.0.0.1", smoke_port_of_text(colon + 1),
	                             ASYNC_SOCK_HEAD_WORD_LSB) != 0) {
		result = 2;
	}
	for (i = 0; result == 0 && i < 2500 && (at_core[0] == 0 || at_sock[0] == 0); i++) {
		if (qnet_sock_update(sock) < 0) result = 3;
		/* "hello" is sent once the socket is established; sent stays 0 unless all five bytes were
		   taken, so a short send is retried on the next round. */
		if (!sent && qnet_sock_state(sock) == ASYNC_SOCK_STATE_ESTAB) {
			sent = qnet_sock_send(sock, "hello", 5, 0) == 5;
		}
		if (qnet_sock_state(sock) == ASYNC_SOCK_STATE_ESTAB) {
			qnet_sock_step(sock, 3);
			n = qnet_sock_recv(sock, buf, sizeof(buf) - 1);
			if (n >= 0 && n < size) {
				memcpy(at_sock, buf, (size_t)n);
				at_sock[n] = 0;
			}
		}
		qnet_core_wait(core, 2);
		/* Every queued core event is drained; each data event is copied out and answered with
		   "world" on the connection whose id is in wparam. */
		while ((n = qnet_core_read(core, &event, &wparam, &lparam, buf, sizeof(buf) - 1)) >= 0) {
			if (event == ASYNC_CORE_EVT_DATA && n < size) {
				memcpy(at_core, buf, (size_t)n);
				at_core[n] = 0;
				if (qnet_core_send_mask(core, wparam, "world", 5, 0) != 5) result = 4;
			}
		}
	}
	qnet_sock_delete(sock);
	qnet_core_delete(core);
	return result;
}

int smoke_port_of_text(const char *text)
{
	int port = 0;
	while (*text >= '0' && *text <= '9') port = port * 10 + (*text++ - '0');
	return port;
}
