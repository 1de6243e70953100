// A reload of the layer's configuration that this build cannot do: refused, nothing changed.
#include <cstdio>

#include "mqttif.h"

int mqttif_reload(char* message, unsigned long size) {
    if (message != nullptr && size > 0) {
        std::snprintf(message, size, "%s", "reload not available in this build");
    }
    return -1;
}
