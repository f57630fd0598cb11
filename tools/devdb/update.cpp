/*
 * Computes the new document that an update makes from a stored one, leaving the stored one
 * untouched. ValidateUpdate checks the shape of the argument, then ApplyUpdate takes one of three
 * routes: an aggregation pipeline, a whole replacement, or a set of operators. The operator route
 * flattens the update into one Mod per field path, refuses paths where one contains another, sorts
 * the rest and runs ApplyMod on each against a working copy. ApplyMod finds the place with Walk
 * and edits it through the Target that Walk returns. An error at any step discards the copy, so
 * the helpers do not undo partial edits.
 */
#include "tools/devdb/update.h"

#include <algorithm>

#include "tools/devdb/matcher.h"

namespace devdb {

namespace {

// The names ValidateUpdate accepts. Each needs a branch in ApplyMod, except $setOnInsert, which
// ApplyUpdate drops before that: a name added only here would validate and then never have its
// argument applied.
const char* const kOperators[] = {"$set", "$unset",  "$inc",         "$mul",        "$min",
                                  "$max", "$push",   "$pull",        "$pullAll",    "$addToSet",
                                  "$pop", "$rename", "$currentDate", "$setOnInsert"};

// Decides by the first key alone; ValidateUpdate then refuses a mix of operators and plain fields.
// An empty document counts as a replacement.
bool IsOperatorUpdate(const Value& update) {
  return update.IsDoc() && !update.doc.empty() && !update.doc[0].key.empty() &&
         update.doc[0].key[0] == '$';
}

std::string IdText(const Value& doc) {
  const Value* id = doc.Get("_id");
  return "{_id: " + (id ? ToShell(*id) : std::string("null")) + "}";
}

// Names a place by its container and last component rather than by a pointer to the value, so it
// can also describe a field that does not exist yet. The pointer reaches into the document being
// edited and is good only until that container is moved or removed.
struct Target {
  Value* parent = nullptr;  // document or array holding the last component; null: path absent
  std::string last;
  std::string parent_key;  // for error texts
};

// Walks to the parent of the last component. With create, missing documents on the way are
// made (and arrays padded with nulls); without it an absent step leaves parent null.
Res<Target> Walk(Value& root, const std::vector<std::string>& parts, bool create) {
  // parent stays null until the very end, so each early return hands back a Target that Get and
  // Drop treat as absent. parts must not be empty, since parts.back() is read.
  Target t;
  Value* cur = &root;
  std::string prev_key;
  // Stops before the last component. A one-component path skips the loop, and its parent is the
  // root itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& p = parts[i];
    Value* next = nullptr;
    if (cur->IsDoc()) {
      next = cur->Get(p);
      if (!next) {
        if (!create) return t;
        // A missing step becomes a document even when the next component is a number: setting
        // "a.0" on {} gives {a: {"0": ...}}, not an array. The pointer is taken after the push,
        // which may move the fields.
        cur->doc.push_back(Field{p, Value::Document()});
        next = &cur->doc.back().value;
      }
    } else if (cur->IsArray()) {
      auto idx = ArrayIndex(p);
      if (!idx) {
        if (!create) return t;
        return Err(kPathNotViable, "Cannot create field '" + p + "' in element {" + prev_key +
                                       ": " + ToShell(*cur) + "}");
      }
      // With one element and index 3, nulls fill slots 1 and 2 and the new document lands in slot
      // 3, so arr[*idx] below is in range.
      if (*idx >= cur->arr.size()) {
        if (!create) return t;
        while (cur->arr.size() < *idx) cur->arr.push_back(Value::Null());
        cur->arr.push_back(Value::Document());
      }
      next = &cur->arr[*idx];
    } else {
      if (!create) return t;
      return Err(kPathNotViable, "Cannot create field '" + p + "' in element {" + prev_key + ": " +
                                     ToShell(*cur) + "}");
    }
    prev_key = p;
    cur = next;
  }
  // The loop checks a container only when it steps through it, so the final one is checked here.
  // For {a: 5}, $set of "a.b" is an error while $unset of "a.b" finds nothing to do.
  if (!cur->IsDoc() && !cur->IsArray()) {
    if (!create) return t;
    return Err(kPathNotViable, "Cannot create field '" + parts.back() + "' in element {" +
                                   prev_key + ": " + ToShell(*cur) + "}");
  }
  // Put dereferences the index of the last component without a check and relies on this test for
  // it.
  if (cur->IsArray() && !ArrayIndex(parts.back())) {
    if (!create) return t;
    return Err(kPathNotViable, "Cannot create field '" + parts.back() + "' in element {" +
                                   prev_key + ": " + ToShell(*cur) + "}");
  }
  t.parent = cur;
  t.last = parts.back();
  t.parent_key = prev_key;
  return t;
}

// Returns a pointer into the document, or null when the path, the field or the array slot is
// absent.
Value* Get(const Target& t) {
  if (!t.parent) return nullptr;
  if (t.parent->IsDoc()) return t.parent->Get(t.last);
  auto idx = ArrayIndex(t.last);
  if (idx && *idx < t.parent->arr.size()) return &t.parent->arr[*idx];
  return nullptr;
}

// Needs a non-null parent, which a successful Walk with create guarantees. Writing past the end of
// an array pads it with nulls first.
void Put(const Target& t, Value v) {
  if (t.parent->IsDoc()) {
    t.parent->Set(t.last, std::move(v));
    return;
  }
  size_t idx = *ArrayIndex(t.last);
  while (t.parent->arr.size() <= idx) t.parent->arr.push_back(Value::Null());
  t.parent->arr[idx] = std::move(v);
}

// $push and $addToSet: the value at the target, an empty array put there first when absent.
Value* GetOrPutArray(const Target& t) {
  if (Value* cur = Get(t)) return cur;
  Put(t, Value::Array());
  // Looked up again because Put may have moved the fields or elements of the parent.
  return Get(t);
}

// Does nothing when the target is absent, which makes $unset of a missing path succeed.
void Drop(const Target& t) {
  if (!t.parent) return;
  if (t.parent->IsDoc()) {
    t.parent->Remove(t.last);
    return;
  }
  // An unset array element becomes null; the array keeps its length.
  auto idx = ArrayIndex(t.last);
  if (idx && *idx < t.parent->arr.size()) t.parent->arr[*idx] = Value::Null();
}

// One operator applied to one path; an update such as {$set: {a: 1, b: 2}} yields two.
struct Mod {
  std::string op;
  // The path as the update wrote it, for error texts; in parts a "$" has already been replaced by
  // the matched index.
  std::string path;
  std::vector<std::string> parts;
  // Points into the update document, which must outlive the Mod.
  const Value* arg;
};

// Compares two numeric components as numbers, so "a.9" comes before "a.10", where plain text order
// would reverse them. When one path is a prefix of the other the shorter goes first.
bool PathLess(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    if (a[k] == b[k]) continue;
    auto ia = ArrayIndex(a[k]), ib = ArrayIndex(b[k]);
    if (ia && ib) return *ia < *ib;
    return a[k] < b[k];
  }
  return a.size() < b.size();
}

// Works on whole components: "a" is a prefix of "a.b" and of itself, but not of "ab".
bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Reads all the clauses before touching the array, then inserts, sorts and slices in that fixed
// order, whatever order the update lists them in. A slice therefore trims the sorted result, new
// items included.
Res<void> ApplyPush(Value& doc, const Mod& m, const Target& t, const ExprContext&) {
  const Value& arg = *m.arg;
  std::vector<Value> items;
  std::optional<int64_t> slice, position;
  const Value* sort = nullptr;
  if (arg.IsDoc() && arg.Get("$each")) {
    const Value* each = arg.Get("$each");
    if (!each->IsArray()) {
      return Err(kBadValue, "The argument to $each in $push must be an array but it was of type: " +
                                TypeName(each->type));
    }
    items = each->arr;
    for (const auto& f : arg.doc) {
      if (f.key == "$each") continue;
      if (f.key == "$slice") {
        if (!f.value.AsInt64())
          return Err(kBadValue,
                     "The value for $slice must be an integer value but was given type: " +
                         TypeName(f.value.type));
        slice = f.value.AsInt64();
      } else if (f.key == "$position") {
        if (!f.value.AsInt64())
          return Err(kBadValue, "The value for $position must be an integer value, not of type: " +
                                    TypeName(f.value.type));
        position = f.value.AsInt64();
      } else if (f.key == "$sort") {
        sort = &f.value;
      } else {
        return Err(kBadValue, "Unrecognized clause in $push: " + f.key);
      }
    }
  } else {
    // Without $each the argument is a single element, even if it is an array: pushing [1, 2] adds
    // one nested array.
    items.push_back(arg);
  }
  Value* cur = GetOrPutArray(t);
  if (!cur->IsArray()) {
    return Err(kBadValue, "The field '" + m.path + "' must be an array but is of type " +
                              TypeName(cur->type) + " in document " + IdText(doc));
  }
  auto& arr = cur->arr;
  size_t at = arr.size();
  if (position) {
    int64_t p = *position;
    // A negative position counts from the end: -1 on four elements gives 3, just before the last.
    // Beyond either end it is clamped, so -10 gives 0 and 10 gives 4, an append.
    if (p < 0) p = std::max<int64_t>(0, static_cast<int64_t>(arr.size()) + p);
    at = std::min<size_t>(arr.size(), static_cast<size_t>(p));
  }
  arr.insert(arr.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
  if (sort) {
    if (sort->IsDoc()) {
      auto spec = SortSpec::Compile(*sort);
      if (!spec) return std::unexpected(spec.error());
      spec->Sort(arr);
    } else {
      // A sort that is not a document orders whole elements by Compare, descending when negative
      // and ascending otherwise; equal elements keep their order.
      int dir = sort->AsDouble() < 0 ? -1 : 1;
      std::stable_sort(arr.begin(), arr.end(), [dir](const Value& a, const Value& b) {
        return dir > 0 ? Compare(a, b) < 0 : Compare(a, b) > 0;
      });
    }
  }
  if (slice) {
    int64_t s = *slice;
    size_t n = arr.size();
    if (s >= 0) {
      // A non-negative slice keeps the first s elements: 0 empties the array, and a value at or
      // above its length changes nothing.
      if (static_cast<size_t>(s) < n) arr.resize(static_cast<size_t>(s));
    } else {
      // Keep the last -s elements; computed unsigned, as -INT64_MIN does not fit an int64.
      uint64_t keep = 0 - static_cast<uint64_t>(s);
      // With five elements and a slice of -2, keep is 2 and the first three are erased.
      if (keep < n) {
        arr.erase(arr.begin(), arr.begin() + static_cast<std::ptrdiff_t>(n - keep));
      }
    }
  }
  return {};
}

// Collects the elements that do not match, in their old order, and swaps them in at the end. The
// argument is read in one of four ways: a list for $pullAll, a condition document, a regular
// expression, or a plain value compared with Equal.
Res<void> ApplyPull(Value& /*doc*/, const Mod& m, const Target& t) {
  Value* cur = Get(t);
  // An absent field succeeds before the argument is looked at.
  if (!cur) return {};
  if (!cur->IsArray()) return Err(kBadValue, "Cannot apply " + m.op + " to a non-array value");
  const Value& arg = *m.arg;
  std::vector<Value> keep;
  if (m.op == "$pullAll") {
    if (!arg.IsArray()) {
      return Err(kBadValue,
                 "$pullAll requires an array argument but was given a " + TypeName(arg.type));
    }
    for (auto& e : cur->arr) {
      bool hit = false;
      for (const auto& a : arg.arr) hit = hit || Equal(e, a);
      if (!hit) keep.push_back(std::move(e));
    }
  } else if (arg.IsDoc()) {
    // A condition such as {$gt: 5} names no field, so it cannot serve as a filter by itself. It is
    // wrapped as {v: {$gt: 5}} and each element as {v: element}. $and, $or and $nor are filters
    // already and, like {qty: 0}, are matched against the element itself.
    bool ops = !arg.doc.empty() && arg.doc[0].key[0] == '$' && arg.doc[0].key != "$and" &&
               arg.doc[0].key != "$or" && arg.doc[0].key != "$nor";
    Value filter = Value::Document();
    if (ops) {
      filter.doc.push_back(Field{"v", arg});
    } else {
      filter = arg;
    }
    auto matcher = Matcher::Compile(filter);
    if (!matcher) return std::unexpected(matcher.error());
    try {
      for (auto& e : cur->arr) {
        bool hit;
        if (ops) {
          Value wrap = Value::Document();
          wrap.doc.push_back(Field{"v", e});
          hit = matcher->Matches(wrap);
        } else {
          // A filter on fields can match only documents, so scalar elements stay in the array.
          hit = e.IsDoc() && matcher->Matches(e);
        }
        if (!hit) keep.push_back(std::move(e));
      }
    } catch (const MatchError& e) {
      // An $expr in the condition failed: the statement's error (the document is a copy).
      return std::unexpected(e.error);
    }
  } else if (arg.type == BSON_TYPE_REGEX) {
    auto re = CompileRegex(arg.s, arg.s2);
    if (!re) return std::unexpected(re.error());
    for (auto& e : cur->arr) {
      // Elements that are not strings are kept.
      bool hit = e.IsString() && RegexSearch(**re, e.s);
      if (!hit) keep.push_back(std::move(e));
    }
  } else {
    for (auto& e : cur->arr) {
      if (!Equal(e, arg)) keep.push_back(std::move(e));
    }
  }
  cur->arr = std::move(keep);
  return {};
}

Res<void> ApplyMod(Value& doc, const Mod& m, const ExprContext& ctx) {
  // These operators only act on what is there, so they must not build the missing documents on the
  // way to their target.
  bool create = m.op != "$unset" && m.op != "$pull" && m.op != "$pullAll" && m.op != "$pop" &&
                m.op != "$rename";
  auto tr = Walk(doc, m.parts, create);
  if (!tr) return std::unexpected(tr.error());
  Target& t = *tr;
  const Value& arg = *m.arg;
  if (m.op == "$set") {
    Put(t, arg);
  } else if (m.op == "$unset") {
    Drop(t);
  } else if (m.op == "$inc" || m.op == "$mul") {
    if (!arg.IsNumber()) {
      return Err(kTypeMismatch,
                 std::string(m.op == "$inc" ? "Cannot increment" : "Cannot multiply") +
                     " with non-numeric argument: {" + m.path + ": " + ToShell(arg) + "}");
    }
    Value* cur = Get(t);
    if (!cur) {
      Value v = arg;
      // Multiplying a missing field stores zero, computed through MulNumbers with the argument;
      // $inc on a missing field stores the argument itself.
      if (m.op == "$mul") v = MulNumbers(Value::Int32(0), arg);
      Put(t, v);
    } else if (!cur->IsNumber()) {
      return Err(kTypeMismatch, "Cannot apply " + m.op + " to a value of non-numeric type. " +
                                    IdText(doc) + " has the field '" + t.last +
                                    "' of non-numeric type " + TypeName(cur->type));
    } else {
      *cur = m.op == "$inc" ? AddNumbers(*cur, arg) : MulNumbers(*cur, arg);
    }
  } else if (m.op == "$min" || m.op == "$max") {
    Value* cur = Get(t);
    if (!cur) {
      Put(t, arg);
    } else {
      int c = Compare(arg, *cur);
      // A tie keeps the stored value.
      if ((m.op == "$min" && c < 0) || (m.op == "$max" && c > 0)) *cur = arg;
    }
  } else if (m.op == "$push") {
    return ApplyPush(doc, m, t, ctx);
  } else if (m.op == "$addToSet") {
    std::vector<Value> items;
    if (arg.IsDoc() && arg.Get("$each")) {
      const Value* each = arg.Get("$each");
      if (!each->IsArray()) {
        return Err(kTypeMismatch,
                   "The argument to $each in $addToSet must be an array but it was of type " +
                       TypeName(each->type));
      }
      items = each->arr;
    } else {
      items.push_back(arg);
    }
    Value* cur = GetOrPutArray(t);
    if (!cur->IsArray()) {
      return Err(kBadValue, "Cannot apply $addToSet to non-array field. Field named '" + t.last +
                                "' has non-array type " + TypeName(cur->type));
    }
    // Each item is compared with the array as it grows, so a value repeated inside $each is added
    // once: adding [2, 2] to [1] gives [1, 2].
    for (auto& v : items) {
      bool dup = false;
      for (const auto& e : cur->arr) dup = dup || Equal(e, v);
      if (!dup) cur->arr.push_back(std::move(v));
    }
  } else if (m.op == "$pull" || m.op == "$pullAll") {
    return ApplyPull(doc, m, t);
  } else if (m.op == "$pop") {
    Value* cur = Get(t);
    if (!cur) return {};
    if (!arg.IsNumber() || (arg.AsDouble() != 1 && arg.AsDouble() != -1)) {
      return Err(kFailedToParse, "$pop expects 1 or -1, found: " + ToShell(arg));
    }
    if (!cur->IsArray()) {
      return Err(kTypeMismatch, "Path '" + m.path + "' contains an element of non-array type '" +
                                    TypeName(cur->type) + "'");
    }
    if (!cur->arr.empty()) {
      if (arg.AsDouble() > 0) {
        cur->arr.pop_back();
      } else {
        cur->arr.erase(cur->arr.begin());
      }
    }
  } else if (m.op == "$rename") {
    Value* cur = Get(t);
    if (!cur) return {};
    // Copied before Drop, which removes or overwrites the value cur points to. The destination is
    // walked only after that, as the removal can shift its surroundings.
    Value moved = *cur;
    Drop(t);
    auto dest = Walk(doc, SplitPath(arg.s), true);
    if (!dest) return std::unexpected(dest.error());
    Put(*dest, std::move(moved));
  } else if (m.op == "$currentDate") {
    bool ts = arg.IsDoc() && arg.Get("$type") && arg.Get("$type")->IsString() &&
              arg.Get("$type")->s == "timestamp";
    if (ts) {
      Value v;
      v.type = BSON_TYPE_TIMESTAMP;
      // A BSON timestamp holds seconds in the high 32 bits and a counter in the low ones, here
      // fixed at 1. A now_ms of 5000 gives (5 << 32) | 1.
      v.i = static_cast<int64_t>((static_cast<uint64_t>(ctx.now_ms / 1000) << 32) | 1);
      Put(t, v);
    } else {
      Put(t, Value::Date(ctx.now_ms));
    }
  }
  return {};
}

}  // namespace

// Checks shape only, without a document at hand. ApplyUpdate relies on it when it reads operator
// arguments as documents and $rename targets as strings. An operator with an empty document passes
// and changes nothing.
Res<void> ValidateUpdate(const Value& update) {
  if (update.IsArray()) {
    for (const auto& stage : update.arr) {
      if (!stage.IsDoc() || stage.doc.size() != 1) {
        return Err(kFailedToParse, "Each element of the 'pipeline' array must be an object");
      }
    }
    return {};
  }
  if (!update.IsDoc())
    return Err(kFailedToParse, "Update argument must be either an object or an array");
  if (!IsOperatorUpdate(update)) {
    for (const auto& f : update.doc) {
      if (!f.key.empty() && f.key[0] == '$') {
        return Err(kDollarPrefixedFieldName,
                   "The dollar ($) prefixed field '" + f.key + "' in '" + f.key +
                       "' is not allowed in the context of an update's replacement document. "
                       "Consider using an aggregation pipeline with $replaceWith.");
      }
    }
    return {};
  }
  for (const auto& f : update.doc) {
    bool known = false;
    for (const char* op : kOperators) known = known || f.key == op;
    if (!known) {
      return Err(
          kFailedToParse,
          "Unknown modifier: " + f.key +
              ". Expected a valid update modifier or pipeline-style update specified as an array");
    }
    if (!f.value.IsDoc()) {
      return Err(kFailedToParse, "Modifiers operate on fields but we found type " +
                                     TypeName(f.value.type) +
                                     " instead. For example: {$mod: {<field>: ...}} not {" + f.key +
                                     ": " + ToShell(f.value) + "}");
    }
    for (const auto& g : f.value.doc) {
      if (g.key.empty()) return Err(kBadValue, "An empty update path is not valid.");
      if (f.key == "$rename" && !g.value.IsString()) {
        return Err(kBadValue, "The 'to' field for $rename must be a string: " + g.key + ": " +
                                  ToShell(g.value));
      }
    }
  }
  return {};
}

// Returns the whole new document or the first error. positional is the array index that stands in
// for "$" in paths; without it such a path is refused.
Res<Value> ApplyUpdate(const Value& doc, const Value& update, std::optional<size_t> positional,
                       const ExprContext& ctx) {
  if (auto v = ValidateUpdate(update); !v) return std::unexpected(v.error());
  const Value* old_id = doc.Get("_id");
  Value out;
  if (update.IsArray()) {
    auto r = RunUpdatePipeline(doc, update, ctx);
    if (!r) return r;
    out = std::move(*r);
  } else if (!IsOperatorUpdate(update)) {
    out = Value::Document();
    // The stored _id goes in first, so a replacement that leaves it out still keeps it.
    if (old_id) out.doc.push_back(Field{"_id", *old_id});
    for (const auto& f : update.doc) {
      if (f.key == "_id") {
        if (old_id && !Equal(*old_id, f.value)) {
          return Err(kImmutableField,
                     "After applying the update, the (immutable) field '_id' was found to have "
                     "been altered to _id: " +
                         ToShell(f.value));
        }
        continue;
      }
      out.doc.push_back(f);
    }
    if (!NestingWithin(out, kMaxStorageDepth)) return std::unexpected(StorageDepthError());
    return out;
  } else {
    std::vector<Mod> mods;
    for (const auto& f : update.doc) {
      for (const auto& g : f.value.doc) {
        Mod m{f.key, g.key, SplitPath(g.key), &g.value};
        // Every path component is a level: refused before it is built.
        if (m.parts.size() > static_cast<size_t>(kMaxStorageDepth) ||
            (f.key == "$rename" &&
             SplitPath(g.value.s).size() > static_cast<size_t>(kMaxStorageDepth))) {
          return std::unexpected(StorageDepthError());
        }
        // With positional 2, "items.$.qty" becomes "items.2.qty". This comes before the conflict
        // check, so "a.$" and "a.2" are recognised as the same path.
        for (auto& p : m.parts) {
          if (p == "$") {
            if (!positional) {
              return Err(kBadValue,
                         "The positional operator did not find the match needed from the query.");
            }
            p = std::to_string(*positional);
          } else if (p.size() > 1 && p[0] == '$' && p[1] == '[') {
            return Err(kBadValue, "devdb does not support the array update operator " + p);
          }
        }
        // Skipped only after its paths passed the checks above, so a bad path is still an error;
        // it takes no part in the conflict check.
        if (f.key == "$setOnInsert") continue;
        mods.push_back(std::move(m));
      }
    }
    for (size_t a = 0; a < mods.size(); ++a) {
      for (size_t b = 0; b < mods.size(); ++b) {
        // Setting both "a" and "a.b" is refused, since the result would depend on the order. Two
        // equal paths are prefixes of each other; the a < b test reports such a pair once, naming
        // the later one as the conflicting update.
        if (a != b && IsPrefix(mods[a].parts, mods[b].parts) &&
            (mods[a].parts.size() < mods[b].parts.size() || a < b)) {
          return Err(kConflictingUpdateOperators, "Updating the path '" + mods[b].path +
                                                      "' would create a conflict at '" +
                                                      mods[a].path + "'");
        }
      }
      if (mods[a].op == "$rename") {
        auto to = SplitPath(mods[a].arg->s);
        // Renaming "a" to "a.b", or the reverse, would move a value into or over its own
        // container.
        if (IsPrefix(to, mods[a].parts) || IsPrefix(mods[a].parts, to)) {
          return Err(kBadValue,
                     "The source and target field for $rename must not be on the same path: " +
                         mods[a].path + ": " + ToShell(*mods[a].arg));
        }
      }
    }
    // MongoDB 5 applies modifiers in the order of their field paths, so new fields are
    // appended in that order whatever the order in the update document.
    std::stable_sort(mods.begin(), mods.end(),
                     [](const Mod& x, const Mod& y) { return PathLess(x.parts, y.parts); });
    out = doc;
    for (const auto& m : mods) {
      if (auto r = ApplyMod(out, m, ctx); !r) return std::unexpected(r.error());
    }
  }
  const Value* new_id = out.Get("_id");
  // Covers the pipeline and operator routes, whose edits can change or remove _id. Past this point
  // a non-null old_id implies a non-null new_id.
  if (old_id && (!new_id || !Equal(*old_id, *new_id))) {
    return Err(kImmutableField,
               "Performing an update on the path '_id' would modify the immutable field '_id'");
  }
  // The earlier limit on path length is not enough, because a value being stored brings its own
  // nesting.
  if (!NestingWithin(out, kMaxStorageDepth)) return std::unexpected(StorageDepthError());
  // Collection::Insert expects _id as the first field, so it is moved to the front here. It is
  // copied first because new_id points into the field that Remove deletes.
  if (old_id && out.doc.front().key != "_id") {
    Value id = *new_id;
    out.Remove("_id");
    out.doc.insert(out.doc.begin(), Field{"_id", std::move(id)});
  }
  return out;
}

}  // namespace devdb
