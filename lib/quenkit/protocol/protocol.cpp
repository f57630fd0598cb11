#include "lib/quenkit/protocol/protocol.h"
