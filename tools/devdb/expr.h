// Aggregation expressions, projections, sorts and pipelines. Update pipelines reuse the
// $set/$addFields/$unset/$project/$replaceRoot stages from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/devdb/error.h"
#include "tools/devdb/value.h"

namespace devdb {

// A value of type BSON_TYPE_EOD stands for "missing" inside expression evaluation.
Value Missing();
inline bool IsMissing(const Value& v) { return v.type == BSON_TYPE_EOD; }

struct ExprContext {
  int64_t now_ms = 0;  // $$NOW: one instant for the whole command
};

Res<Value> Evaluate(const Value& expr, const Value& root, const ExprContext& ctx);

// The value at a dotted path with aggregation semantics ("$a.b" over an array of documents
// gives the array of their b values); Missing() when absent.
Value PathValue(const Value& doc, const std::vector<std::string>& parts, size_t i = 0);

class Projection {
 public:
  // find projections allow expressions only as computed fields of an inclusion.
  static Res<Projection> Compile(const Value& spec);
  Res<Value> Apply(const Value& doc, const ExprContext& ctx) const;
  bool empty() const { return empty_; }

 private:
  struct Node;
  std::shared_ptr<Node> root_;
  bool inclusion_ = true;
  bool include_id_ = true;
  bool empty_ = true;
};

class SortSpec {
 public:
  static Res<SortSpec> Compile(const Value& spec);
  bool empty() const { return keys_.empty(); }
  // Stable sort of documents in place.
  void Sort(std::vector<Value>& docs) const;
  int CompareDocs(const Value& a, const Value& b) const;
  // The sort key of one document, and the order of two keys.
  std::vector<Value> KeyOf(const Value& doc) const;
  bool KeyLess(const std::vector<Value>& a, const std::vector<Value>& b) const;

 private:
  std::vector<std::pair<std::vector<std::string>, int>> keys_;
};

// Runs an aggregation pipeline over the documents (already in natural order).
Res<std::vector<Value>> RunPipeline(std::vector<Value> docs, const Value& pipeline,
                                    const ExprContext& ctx);

// The stages allowed in an update pipeline, applied to one document.
Res<Value> RunUpdatePipeline(const Value& doc, const Value& pipeline, const ExprContext& ctx);

}  // namespace devdb
