// The one devdb of the content test binary (started before its first test, in
// content_test.cpp), shared by its test files.
#pragma once

#include "tests/support/devdb/devdb_process.h"

namespace clientui::testing {

// Null when the server did not start (its start-up already failed the run).
testsupport::DevdbProcess* ContentDevdb();

}  // namespace clientui::testing
