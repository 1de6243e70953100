// One gateway of the reconnect-storm test: the MQTT layer alone in a process of its own,
// configured through $MQTTIF_CONF, holding its session until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "mqttif.h"

int main() {
    // Hundreds of these must not outlive a test that was killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Blocked before the layer starts its threads, so that they inherit the mask and sigwait
    // below is the only taker.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (initialize() != 0 || setMode(MODE_MQTT) != 0 || setup(APP_DEZ) != 0) {
        std::fprintf(stderr, "fleet member: no session at start\n");
        destroy();
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    destroy();
    return 0;
}
