// The record codec: one field table per record (fields.h) drives JSON (json.h), BSON (bson.h)
// and YAML (yaml.h). See README.md.
#pragma once

#include "lib/platform/record/bson.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"
