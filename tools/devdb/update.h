// Update documents: operator updates ($set, $inc, $push, ... with the positional `$`),
// replacement documents and update pipelines.
#pragma once

#include <optional>

#include "tools/devdb/error.h"
#include "tools/devdb/expr.h"
#include "tools/devdb/value.h"

namespace devdb {

// Checks the shape of an update before any document is touched (so a bad update fails even
// when nothing matches, as in MongoDB).
Res<void> ValidateUpdate(const Value& update);

// Applies the update to a copy of doc. positional is the array index matched by the filter.
Res<Value> ApplyUpdate(const Value& doc, const Value& update, std::optional<size_t> positional,
                       const ExprContext& ctx);

}  // namespace devdb
