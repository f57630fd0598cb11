#include "lib/platform/base/result.h"
