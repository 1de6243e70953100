/* STUB: replaced by the Paho-based implementation. */
#include "mqttif.h"
extern "C" {
int initialize(void) { return -1; }
int setMode(int) { return -1; }
int setup(int) { return -1; }
int getTopicPub(char*) { return -1; }
int getTopicSub(char*) { return -1; }
void setReceive(mqttif_receive_fn) {}
int dataSend(int, int, const char*, char*) { return -1; }
int getConnectStatus(void) { return 0; }
void destroy(void) {}
void mqttif_setConfigPath(const char*) {}
}
