// The one devdb of the content test binary (the store tests' shared environment, included by
// content_test.cpp), for its other test files.
#pragma once

#include "tests/support/devdb/devdb_process.h"

namespace clientui::testing {

// Null when the server did not start (its start-up already failed the run).
testsupport::DevdbProcess* ContentDevdb();

}  // namespace clientui::testing
