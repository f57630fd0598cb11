#include "lib/brivkit/auth_content/auth_content.h"
