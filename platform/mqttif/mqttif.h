/* MQTT interface library of the gateway platform: one broker session per process. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define MODE_MQTT 1
#define APP_DEZ 2

/* Size of the topic buffers that callers hand to getTopicPub/getTopicSub. */
#define MQTTIF_TOPIC_BUFFER_SIZE 128

/* Receives the topic and the payload of each message, both NUL-terminated. */
typedef void (*mqttif_receive_fn)(const char* topic, const char* message);

/* Reads the configuration (see mqttif_setConfigPath). 0 on success. */
int initialize(void);
/* Selects the transport; only MODE_MQTT is known. 0 on success. */
int setMode(int mode);
/* Connects and subscribes for the application, waiting at most connect_timeout. 0 on success. */
int setup(int app);
/* Copy the topics into a caller buffer of MQTTIF_TOPIC_BUFFER_SIZE bytes. 0 on success;
   non-zero when not set up or when the topic does not fit. */
int getTopicPub(char* buffer);
int getTopicSub(char* buffer);
/* Registers the function that receives subscribed messages; NULL unregisters it. It is called
   on a thread of the library, one message at a time, and must not call back into this library.
   Messages that arrive while no function is registered are kept (up to a bound) and handed to
   the next function registered, in order, on the registering thread before setReceive returns. */
void setReceive(mqttif_receive_fn fn);
/* Publishes `message` on the publish topic. 0 when handed over, non-zero otherwise
   (for example while disconnected). `scratch` may be used as work space. */
int dataSend(int kind, int flags, const char* message, char* scratch);
/* 1 while connected to the broker and subscribed, 0 otherwise. After a lost connection the
   library reconnects and subscribes again by itself. */
int getConnectStatus(void);
/* Disconnects and releases everything; initialize may be called again afterwards. When it
   returns, the receive function is not running and is no longer registered. Safe to call
   twice or without initialize. */
void destroy(void);

/* Receives each of the layer's state lines (link lost, refused, moved to another broker,
   restored, unreachable; at destroy the count of messages never sent) besides stderr, so that
   the application can keep them in its own log. `level` uses the application log's numbering:
   2 info, 3 warning, 4 error. Called on the layer's own threads, never under its locks; it must
   not call back into this library. NULL: stderr only. */
typedef void (*mqttif_report_fn)(int level, const char* line);
void mqttif_setReport(mqttif_report_fn fn);

/* Figures of the link since initialize, for the application's statistics. */
typedef struct mqttif_stats {
    unsigned long long connects; /* sessions accepted and subscribed */
    unsigned long long losses;   /* sessions lost after being accepted */
    unsigned long long dropped;  /* messages the outbox gave up (bounds, never sent at destroy) */
    unsigned long long refused;  /* messages the broker refused (an MQTT 5 reason code of 0x80 or more) */
    unsigned long long selftest_failures; /* start-up checks of libmosquitto that found a mismatch */
    char broker[256];            /* URI of the broker in use or last tried; "" without a session */
} mqttif_stats;
/* Fills `out` without waiting on the network. 0 on success, non-zero without a session. */
int mqttif_getStats(mqttif_stats* out);

/* Publishes `payload` on `topic` at the layer's QoS with the given retain flag, through the same
   outbox as dataSend. 0 when accepted, non-zero when refused. */
int mqttif_publish(const char* topic, const char* payload, int retain);

/* How a message handed over with mqttif_sendTagged ended. */
#define MQTTIF_DONE_ACKNOWLEDGED 1 /* the broker acknowledged it; at QoS 0: written to the socket */
#define MQTTIF_DONE_LOST 2         /* not sent after all (dropped by the outbox's bounds, lost at a
                                      reconnect, never sent at destroy): it may be handed over again */
#define MQTTIF_DONE_REFUSED 3      /* will never be sent: too large, refused by the layer, or refused
                                      by the broker (an MQTT 5 acknowledgement with a reason >= 0x80) */

/* Receives the tag of a message handed over with mqttif_sendTagged and how it ended (one of
   MQTTIF_DONE_*). Called on the layer's own threads and on the threads that call into it, never
   under its locks; it must not call back into this library. */
typedef void (*mqttif_done_fn)(unsigned long long tag, int how);
/* Registers the done function; NULL: none (the calls due meanwhile are not kept). */
void mqttif_setDone(mqttif_done_fn fn);
/* As dataSend, with `tag` (0: untracked) handed to the done function once the message ended.
   0 when accepted into the outbox; then the tag gets exactly one done call, at the latest
   during destroy. Non-zero when refused at once: no done call follows. */
int mqttif_sendTagged(const char* message, unsigned long long tag);

/* As mqttif_sendTagged, but only from inside the receive function, on the network thread that
   delivered the message: it does not wait for the library's own lock, which destroy holds while
   it lets the last messages out. So a message acknowledged to the broker while the library
   closes can still be answered; what the closing flush cannot send in its bound gets its done
   call (MQTTIF_DONE_LOST) like any message. Non-zero when refused, or when not called from
   inside the receive function. */
int mqttif_replyInReceive(const char* message, unsigned long long tag);

/* A stop begins: the network thread unsubscribes from the command topic, so that the broker
   hands over no further command to a daemon that can no longer run it. Waits at most `timeoutMs`
   for the broker's UNSUBACK, after which nothing more arrives on this connection. Returns 1 when
   it came (or no connection is open now), 0 when the wait ran out, -1 without a session. A
   connection made again before destroy subscribes and unsubscribes again. */
int mqttif_unsubscribe(int timeoutMs);

/* Reads the configuration file again (the same path initialize used) and applies it.
   A bad file changes nothing. A change of the connection settings (brokers, credentials, TLS
   files by path or content, keepalive, protocol version, availability, packet size) reconnects
   with the new settings; reconnect_max, connect_timeout_ms and the outbox's bounds apply without;
   the broker keeps the session when client_id is unchanged; the command topic is subscribed
   again; nothing accepted in the outbox is lost. Keys that cannot change while running keep their
   old value and are named, comma-separated, in `message`.
   Returns 0 when applied, 1 when applied but some keys need a restart (named in `message`),
   -1 when refused (the reason in `message`). `message` gets at most `size` bytes, NUL-terminated. */
int mqttif_reload(char* message, unsigned long size);

/* As mqttif_reload, with the file's content as the caller read and checked it, so that what was
   checked is what is applied: `text` NUL-terminated, `present` 0 when the file is absent at the
   default place (the defaults apply). text NULL: the layer reads the file itself. */
int mqttif_reloadText(const char* text, int present, char* message, unsigned long size);

/* The outcome of the new broker connection that the last reload began: 2 when it began none
   (or there is no session), 0 while it is being tried, 1 once connected and subscribed, -1 once
   a whole round of the brokers failed, with the failure's line in `reason` (at most `size`
   bytes, NUL-terminated); the layer goes on trying after its pause. */
int mqttif_reloadLink(char* reason, unsigned long size);

/* How many of the TLS files that the running session uses (ca_file, cert_file, key_file, with an
   ssl:// broker) hold another content than when the session last took them, for example a
   certificate renewed at the same path; their keys go comma-separated into `names` (at most
   `size` bytes, NUL-terminated). 0 without a session. A reload takes the new content. */
int mqttif_tlsFilesChanged(char* names, unsigned long size);

/* Path of the JSON configuration; NULL restores the default look-up
   ($MQTTIF_CONF, then /usr/local/etc/orvvpp/mqttif.conf). */
void mqttif_setConfigPath(const char* path);

#ifdef __cplusplus
}
#endif
