// What every repository role shares. Handlers hold the roles they use (one header each), so a
// handler test can give a handler an in-memory fake of a role (tests/support/memory_store). The
// store (src/app/store) implements them over MongoDB; the error rules are those of
// src/app/store/store.h: "invalid input" from a repository without a database, the driver's
// no-document error ("mongo: no documents in result", kind kNoDocuments) for a lookup that finds
// nothing, business errors for an update or delete that matches nothing, and every database
// error unchanged.
#pragma once

#include "lib/platform/base/deadline.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"

namespace interfaces {

// The caller's deadline, taken first by every operation.
using Ctx = platform::Deadline;

}  // namespace interfaces
