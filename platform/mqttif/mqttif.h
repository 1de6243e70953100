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

/* Path of the JSON configuration; NULL restores the default look-up
   ($MQTTIF_CONF, then /usr/local/etc/orvvpp/mqttif.conf). */
void mqttif_setConfigPath(const char* path);

#ifdef __cplusplus
}
#endif
