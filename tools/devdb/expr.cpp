/*
 * Evaluates MongoDB expressions, projections, sorts and aggregation pipelines over Value trees
 * held in memory. RunPipeline hands a list of documents from stage to stage; the stages that
 * compute values call Evaluate, which recurses through EvalArgs and EvalOperator and reads fields
 * with PathValue. An absent field travels as a special missing value, which is dropped or turned
 * into null before it reaches a document or an array. Projection and SortSpec are compiled once
 * and then applied to many documents. Errors come back as Res values, and the first one ends the
 * evaluation.
 */
#include "tools/devdb/expr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "tools/devdb/matcher.h"

namespace devdb {

// BSON's end-of-document type marks "no such field", which keeps it apart from a stored null. Test
// for it with IsMissing before comparing or storing a value.
Value Missing() {
  Value v;
  v.type = BSON_TYPE_EOD;
  return v;
}

// Follows parts from index i. An array doesn't use up a part: the same part is looked up in each
// element, and the hits are collected. So "a.b" on {a: [{b: 1}, {c: 2}, 7, {b: 3}]} gives [1, 3],
// and an array without hits gives [] rather than missing. A part such as "0" is a field name here,
// not a position. A scalar with parts still to go gives missing.
Value PathValue(const Value& cur, const std::vector<std::string>& parts, size_t i) {
  if (i == parts.size()) return cur;
  if (cur.IsDoc()) {
    const Value* c = cur.Get(parts[i]);
    if (!c) return Missing();
    return PathValue(*c, parts, i + 1);
  }
  if (cur.IsArray()) {
    Value out = Value::Array();
    for (const auto& e : cur.arr) {
      if (!e.IsDoc() && !e.IsArray()) continue;
      Value r = PathValue(e, parts, i);
      if (!IsMissing(r)) out.arr.push_back(std::move(r));
    }
    return out;
  }
  return Missing();
}

namespace {

// For places that must hold something, such as an array position or a field of a group row.
Value NullIfMissing(Value v) {
  if (IsMissing(v)) return Value::Null();
  return v;
}

std::string TypeOfForError(const Value& v) { return IsMissing(v) ? "missing" : TypeName(v.type); }

// An array is taken as the argument list and anything else as a single argument, so {$size: "$a"}
// and {$size: ["$a"]} mean the same, and a literal array as the one argument needs a second pair
// of brackets. Missing values stay in the list for the operator to judge. The first argument that
// fails ends the evaluation.
Res<std::vector<Value>> EvalArgs(const Value& arg, const Value& root, const ExprContext& ctx) {
  std::vector<Value> out;
  if (arg.IsArray()) {
    for (const auto& a : arg.arr) {
      auto v = Evaluate(a, root, ctx);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
  } else {
    auto v = Evaluate(arg, root, ctx);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Sorts and then drops each value equal to the one kept before it, which works because equal
// values are neighbours after the sort. The sort is stable, so of several equal values the first
// in the input stays.
Value SortedUnique(std::vector<Value> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Value& a, const Value& b) { return Compare(a, b) < 0; });
  Value out = Value::Array();
  for (auto& v : items) {
    if (!out.arr.empty() && Equal(out.arr.back(), v)) continue;
    out.arr.push_back(std::move(v));
  }
  return out;
}

// Whether a list in BSON order (SortedUnique's) holds v.
bool SortedContains(const std::vector<Value>& sorted, const Value& v) {
  // The comparison must be the one the list was sorted with, or the bisection would miss members.
  // It finds the first element not below v, which may still be a larger one, hence the Equal.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), v,
                             [](const Value& a, const Value& b) { return Compare(a, b) < 0; });
  return it != sorted.end() && Equal(*it, v);
}

// Applies one operator. Apart from $literal, all arguments are evaluated before the operator looks
// at them, so nothing is short-circuited: an error in the second argument of $or is reported even
// if the first is true. Many operators return null as soon as they meet a null or missing
// argument.
Res<Value> EvalOperator(const std::string& op, const Value& arg, const Value& root,
                        const ExprContext& ctx) {
  // Has to come before EvalArgs, or a literal such as "$a" would be read as a field path.
  if (op == "$literal") return arg;
  auto argsr = EvalArgs(arg, root, ctx);
  if (!argsr) return std::unexpected(argsr.error());
  std::vector<Value>& args = *argsr;
  // Checks the number of arguments after EvalArgs has spread them, so a bare value counts as one.
  // The operators that call it index args right afterwards and depend on it.
  auto need = [&](size_t n) -> Res<void> {
    if (args.size() != n) {
      return Err(16020, "Expression " + op + " takes exactly " + std::to_string(n) +
                            " arguments. " + std::to_string(args.size()) + " were passed in.");
    }
    return {};
  };

  if (op == "$add") {
    // Starting from a 32-bit zero leaves the result type to AddNumbers and the arguments; without
    // arguments the sum is 0.
    Value acc = Value::Int32(0);
    bool date = false;
    for (const auto& a : args) {
      // The arguments are judged from left to right, so [null, "x"] gives null while ["x", null]
      // is a type error.
      if (IsMissing(a) || a.IsNullish()) return Value::Null();
      if (a.type == BSON_TYPE_DATE_TIME) {
        if (date) return Err(16612, "only one date allowed in an $add expression");
        date = true;
        // A date joins the sum as its milliseconds, and the flag turns the total back into a date
        // at the end. The date may stand anywhere in the list.
        acc = AddNumbers(acc, Value::Int64(a.i));
        continue;
      }
      if (!a.IsNumber()) {
        return Err(14, "$add only supports numeric or date types, not " + TypeName(a.type));
      }
      acc = AddNumbers(acc, a);
    }
    if (date) {
      // A double total is rounded to whole milliseconds: a date at 1000 plus 2.5 is 1002.5 and
      // becomes 1003. An empty result means that the total doesn't fit in 64 bits.
      auto ms = acc.type == BSON_TYPE_DOUBLE ? DoubleToInt64(std::round(acc.d)) : acc.AsInt64();
      if (!ms) return Err(kOverflow, "date overflow in $add");
      return Value::Date(*ms);
    }
    return acc;
  }
  if (op == "$subtract") {
    if (auto r = need(2); !r) return std::unexpected(r.error());
    const Value &a = args[0], &b = args[1];
    if (IsMissing(a) || IsMissing(b) || a.IsNullish() || b.IsNullish()) return Value::Null();
    // The difference of two dates is a plain 64-bit number of milliseconds, not a date.
    if (a.type == BSON_TYPE_DATE_TIME && b.type == BSON_TYPE_DATE_TIME) {
      int64_t r;
      if (__builtin_sub_overflow(a.i, b.i, &r)) return Err(kOverflow, "date overflow in $subtract");
      return Value::Int64(r);
    }
    if (a.type == BSON_TYPE_DATE_TIME && b.IsNumber()) {
      // Integers are taken as they are, because a detour through double would lose digits above
      // 2^53. Other numbers are rounded to whole milliseconds first. A number minus a date is not
      // handled here and ends in the type error below.
      auto ms = b.type == BSON_TYPE_INT32 || b.type == BSON_TYPE_INT64
                    ? std::optional<int64_t>(b.i)
                    : DoubleToInt64(std::round(b.AsDouble()));
      int64_t r;
      if (!ms || __builtin_sub_overflow(a.i, *ms, &r))
        return Err(kOverflow, "date overflow in $subtract");
      return Value::Date(r);
    }
    if (!a.IsNumber() || !b.IsNumber()) {
      return Err(16556, "cant $subtract a" + TypeName(b.type) + " from a " + TypeName(a.type));
    }
    return SubNumbers(a, b);
  }
  if (op == "$multiply") {
    // One is neutral for the product, so an empty list gives 1.
    Value acc = Value::Int32(1);
    for (const auto& a : args) {
      if (IsMissing(a) || a.IsNullish()) return Value::Null();
      if (!a.IsNumber()) {
        return Err(16555, "$multiply only supports numeric types, not " + TypeName(a.type));
      }
      acc = MulNumbers(acc, a);
    }
    return acc;
  }
  if (op == "$divide" || op == "$mod") {
    if (auto r = need(2); !r) return std::unexpected(r.error());
    const Value &a = args[0], &b = args[1];
    if (IsMissing(a) || IsMissing(b) || a.IsNullish() || b.IsNullish()) return Value::Null();
    if (!a.IsNumber() || !b.IsNumber()) {
      return Err(16609, op + " only supports numeric types, not " + TypeName(a.type) + " and " +
                            TypeName(b.type));
    }
    // Testing the value as a double covers every numeric type and also -0.0, and it has to come
    // before the integer modulo, where a zero divisor has no result.
    if (b.AsDouble() == 0) {
      return Err(op == "$divide" ? 2 : 16610,
                 op == "$divide" ? "can't $divide by zero" : "can't $mod by zero");
    }
    // The quotient is a double even for integers: 6 divided by 3 gives 2.0.
    if (op == "$divide") return Value::Double(a.AsDouble() / b.AsDouble());
    bool ints = (a.type == BSON_TYPE_INT32 || a.type == BSON_TYPE_INT64) &&
                (b.type == BSON_TYPE_INT32 || b.type == BSON_TYPE_INT64);
    if (ints) {
      // The result is 64-bit if either side is. With two 32-bit sides the remainder is smaller in
      // size than the divisor, so the cast loses nothing.
      Value r = a.type == BSON_TYPE_INT64 || b.type == BSON_TYPE_INT64
                    ? Value::Int64(SafeMod(a.i, b.i))
                    : Value::Int32(static_cast<int32_t>(SafeMod(a.i, b.i)));
      return r;
    }
    // fmod keeps the sign of the dividend: -7.5 mod 2 is -1.5.
    return Value::Double(std::fmod(a.AsDouble(), b.AsDouble()));
  }
  if (op == "$abs") {
    if (auto r = need(1); !r) return std::unexpected(r.error());
    const Value& a = args[0];
    if (IsMissing(a) || a.IsNullish()) return Value::Null();
    if (!a.IsNumber())
      return Err(28765, "$abs only supports numeric types, not " + TypeName(a.type));
    if (a.type == BSON_TYPE_DOUBLE || a.type == BSON_TYPE_DECIMAL128)
      return Value::Double(std::fabs(a.AsDouble()));
    // The positive counterpart of the smallest 64-bit number doesn't exist in 64 bits, so negating
    // it would overflow.
    if (a.type == BSON_TYPE_INT64 && a.i == std::numeric_limits<int64_t>::min())
      return Err(28680, "can't take $abs of long long min");
    // |INT32_MIN| needs a long, as in MongoDB.
    if (a.type == BSON_TYPE_INT32 && a.i == std::numeric_limits<int32_t>::min())
      return Value::Int64(-a.i);
    // Working on a copy keeps the integer type of the argument.
    Value r = a;
    r.i = r.i < 0 ? -r.i : r.i;
    return r;
  }
  if (op == "$eq" || op == "$ne" || op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" ||
      op == "$cmp") {
    if (auto r = need(2); !r) return std::unexpected(r.error());
    // Missing compares as a value below null in expressions.
    int c;
    // Missing values are settled here and don't reach Compare. Two of them are equal, and one
    // alone is the smaller, so {$eq: ["$nofield", null]} is false and {$lt: ["$nofield", null]} is
    // true.
    if (IsMissing(args[0]) || IsMissing(args[1])) {
      c = IsMissing(args[0]) == IsMissing(args[1]) ? 0 : (IsMissing(args[0]) ? -1 : 1);
    } else {
      c = Compare(args[0], args[1]);
    }
    if (op == "$cmp") return Value::Int32(c);
    bool r = op == "$eq"    ? c == 0
             : op == "$ne"  ? c != 0
             : op == "$gt"  ? c > 0
             : op == "$gte" ? c >= 0
             : op == "$lt"  ? c < 0
                            : c <= 0;
    return Value::Bool(r);
  }
  // Without arguments $and is true and $or, below, is false.
  if (op == "$and") {
    for (const auto& a : args) {
      if (!a.Truthy()) return Value::Bool(false);
    }
    return Value::Bool(true);
  }
  if (op == "$or") {
    for (const auto& a : args) {
      if (a.Truthy()) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  if (op == "$not") {
    if (auto r = need(1); !r) return std::unexpected(r.error());
    return Value::Bool(!args[0].Truthy());
  }
  if (op == "$ifNull") {
    if (args.size() < 2) return Err(1257300, "$ifNull needs at least two arguments");
    // Stops before the last argument, which is the fallback and is returned as it is, even if it
    // is null or missing. The size check above guarantees that there is one.
    for (size_t k = 0; k + 1 < args.size(); ++k) {
      if (!IsMissing(args[k]) && !args[k].IsNullish()) return args[k];
    }
    return args.back();
  }
  if (op == "$size") {
    if (auto r = need(1); !r) return std::unexpected(r.error());
    // A missing field is an error here and doesn't count as an empty array.
    if (!args[0].IsArray()) {
      return Err(17124, "The argument to $size must be an array. Type of argument is: " +
                            TypeOfForError(args[0]));
    }
    return Value::Int32(static_cast<int32_t>(args[0].arr.size()));
  }
  if (op == "$setUnion" || op == "$setIntersection") {
    std::vector<Value> all;
    // Tells "no operand yet" from "nothing left": an intersection that has become empty must stay
    // empty and not restart with the next operand.
    bool first = true;
    std::vector<Value> inter;
    for (const auto& a : args) {
      if (IsMissing(a) || a.IsNullish()) return Value::Null();
      if (!a.IsArray()) {
        return Err(op == "$setUnion" ? 17043 : 17047,
                   std::string(op == "$setUnion" ? "All operands of $setUnion"
                                                 : "All operands of $setIntersection") +
                       " must be arrays. One argument is of type: " + TypeName(a.type));
      }
      if (op == "$setUnion") {
        all.insert(all.end(), a.arr.begin(), a.arr.end());
      } else if (first) {
        inter = a.arr;
        first = false;
      } else {
        // Each further operand is sorted once and the running result is filtered against it. [3,
        // 1, 1] with [1, 3, 4] keeps [3, 1, 1], and the final SortedUnique makes that [1, 3].
        Value sorted = SortedUnique(a.arr);
        std::vector<Value> keep;
        for (auto& v : inter) {
          if (SortedContains(sorted.arr, v)) keep.push_back(std::move(v));
        }
        inter = std::move(keep);
      }
    }
    return SortedUnique(op == "$setUnion" ? std::move(all) : std::move(inter));
  }
  if (op == "$setDifference") {
    if (auto r = need(2); !r) return std::unexpected(r.error());
    const Value &a = args[0], &b = args[1];
    if (IsMissing(a) || a.IsNullish() || IsMissing(b) || b.IsNullish()) return Value::Null();
    if (!a.IsArray()) {
      return Err(17048,
                 "both operands of $setDifference must be arrays. First argument is of type: " +
                     TypeName(a.type));
    }
    if (!b.IsArray()) {
      return Err(17049,
                 "both operands of $setDifference must be arrays. Second argument is of type: " +
                     TypeName(b.type));
    }
    // Sorted once, each member looked up by bisection: O((n + m) log m), not O(n m).
    Value remove = SortedUnique(b.arr);
    std::vector<Value> keep;
    for (const auto& v : a.arr) {
      if (!SortedContains(remove.arr, v)) keep.push_back(v);
    }
    // The result is a set too, so duplicates of the first operand go: [5, 1, 5, 2] without [2]
    // gives [1, 5].
    return SortedUnique(std::move(keep));
  }
  if (op == "$in") {
    if (auto r = need(2); !r) return std::unexpected(r.error());
    if (!args[1].IsArray()) {
      return Err(40081,
                 "$in requires an array as a second argument, found: " + TypeOfForError(args[1]));
    }
    for (const auto& w : args[1].arr) {
      // A missing value matches nothing, not even a null in the list.
      if (!IsMissing(args[0]) && Equal(args[0], w)) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  if (op == "$concat") {
    std::string out;
    for (const auto& a : args) {
      if (IsMissing(a) || a.IsNullish()) return Value::Null();
      if (!a.IsString()) {
        return Err(16702, "$concat only supports strings, not " + TypeName(a.type));
      }
      out += a.s;
    }
    return Value::String(out);
  }
  if (op == "$concatArrays") {
    Value out = Value::Array();
    for (const auto& a : args) {
      if (IsMissing(a) || a.IsNullish()) return Value::Null();
      if (!a.IsArray()) {
        return Err(28664, "$concatArrays only supports arrays, not " + TypeName(a.type));
      }
      out.arr.insert(out.arr.end(), a.arr.begin(), a.arr.end());
    }
    return out;
  }
  if (op == "$toLower" || op == "$toUpper") {
    if (auto r = need(1); !r) return std::unexpected(r.error());
    // Null and missing become an empty string here, where $concat gives null.
    if (IsMissing(args[0]) || args[0].IsNullish()) return Value::String("");
    // Other types are converted to their shell text first, and that text is what changes case.
    std::string s = args[0].IsString() ? args[0].s : ToShell(args[0]);
    for (auto& c : s)
      c = op == "$toLower" ? static_cast<char>(std::tolower(c))
                           : static_cast<char>(std::toupper(c));
    return Value::String(s);
  }
  if (op == "$isArray") {
    if (auto r = need(1); !r) return std::unexpected(r.error());
    return Value::Bool(args[0].IsArray());
  }
  if (op == "$type") {
    if (auto r = need(1); !r) return std::unexpected(r.error());
    return Value::String(TypeOfForError(args[0]));
  }
  if (op == "$arrayElemAt") {
    if (auto r = need(2); !r) return std::unexpected(r.error());
    // A null or missing argument gives null, whereas an index outside the array gives missing,
    // which makes the field disappear from a computed document.
    if (IsMissing(args[0]) || args[0].IsNullish() || IsMissing(args[1]) || args[1].IsNullish()) {
      return Value::Null();
    }
    if (!args[0].IsArray() || !args[1].AsInt64()) {
      return Err(28689, "$arrayElemAt's first argument must be an array");
    }
    int64_t n = *args[1].AsInt64();
    int64_t size = static_cast<int64_t>(args[0].arr.size());
    // Negative indexes count from the end: with three elements, -1 becomes 2, and -4 becomes -1
    // and is out of range.
    if (n < 0) n += size;
    if (n < 0 || n >= size) return Missing();
    return args[0].arr[static_cast<size_t>(n)];
  }
  if (op == "$sum" || op == "$avg" || op == "$min" || op == "$max") {
    std::vector<Value> items;
    // A single array argument is spread into its elements. With several arguments an array stays
    // one value, so $sum of [[1, 2], 3] skips the array as a non-number and gives 3.
    if (args.size() == 1 && args[0].IsArray()) {
      items = args[0].arr;
    } else {
      items = args;
    }
    if (op == "$sum" || op == "$avg") {
      Value acc = Value::Int32(0);
      size_t n = 0;
      for (const auto& v : items) {
        if (!v.IsNumber()) continue;
        acc = AddNumbers(acc, v);
        // Counts numbers and nothing else, so the average of [1, "x", 3] is 4 / 2 = 2.0. With no
        // number at all, $avg is null while $sum is 0.
        ++n;
      }
      if (op == "$sum") return acc;
      if (n == 0) return Value::Null();
      return Value::Double(acc.AsDouble() / static_cast<double>(n));
    }
    // Points into items, which isn't changed while the pointer is in use. On a tie the earlier
    // value stays.
    const Value* best = nullptr;
    for (const auto& v : items) {
      if (IsMissing(v) || v.IsNullish()) continue;
      if (!best || (op == "$min" ? Compare(v, *best) < 0 : Compare(v, *best) > 0)) best = &v;
    }
    return best ? *best : Value::Null();
  }
  if (op == "$cond") {
    // Handled by the caller; reached only for the array form.
    if (auto r = need(3); !r) return std::unexpected(r.error());
    // Both branches have been evaluated by now, so an error in the one not taken still counts,
    // unlike in the object form.
    return args[0].Truthy() ? args[1] : args[2];
  }
  return Err(168, "Unrecognized expression '" + op + "'");
}

}  // namespace

// A string with a leading $ is a field path or, with $$, a variable; a document whose one key
// starts with $ is an operator call; other documents and arrays are evaluated member by member;
// anything else is a constant. root is passed down unchanged, so a path means the same at every
// depth of the expression. The result may be missing, which the caller has to handle.
Res<Value> Evaluate(const Value& expr, const Value& root, const ExprContext& ctx) {
  if (expr.IsString() && !expr.s.empty() && expr.s[0] == '$') {
    if (expr.s.size() > 1 && expr.s[1] == '$') {
      std::string var = expr.s.substr(2);
      std::string rest;
      // Splits at the first dot: "$$ROOT.a.b" gives the variable ROOT and the path "a.b".
      if (auto dot = var.find('.'); dot != std::string::npos) {
        rest = var.substr(dot + 1);
        var = var.substr(0, dot);
      }
      Value base;
      if (var == "NOW") {
        base = Value::Date(ctx.now_ms);
      } else if (var == "ROOT" || var == "CURRENT") {
        // No operator here rebinds CURRENT, so it is the same document as ROOT.
        base = root;
      } else if (var == "REMOVE") {
        // Missing makes the enclosing document drop the field, and SetPath remove it.
        return Missing();
      } else {
        return Err(17276, "Use of undefined variable: " + var);
      }
      if (rest.empty()) return base;
      return PathValue(base, SplitPath(rest));
    }
    return PathValue(root, SplitPath(std::string_view(expr.s).substr(1)));
  }
  if (expr.IsDoc()) {
    // One key is required: a document that mixes an operator with other fields goes to the loop
    // below and is refused there.
    if (expr.doc.size() == 1 && !expr.doc[0].key.empty() && expr.doc[0].key[0] == '$') {
      const std::string& op = expr.doc[0].key;
      const Value& arg = expr.doc[0].value;
      // Handled before EvalOperator so that just the chosen branch is evaluated. A condition can
      // then guard its branch, for example by avoiding a $divide whose divisor is zero.
      if (op == "$cond" && arg.IsDoc()) {
        const Value* c = arg.Get("if");
        const Value* t = arg.Get("then");
        const Value* e = arg.Get("else");
        if (!c || !t || !e) return Err(17080, "Missing 'if' parameter to $cond");
        auto cv = Evaluate(*c, root, ctx);
        if (!cv) return cv;
        return Evaluate(cv->Truthy() ? *t : *e, root, ctx);
      }
      return EvalOperator(op, arg, root, ctx);
    }
    Value out = Value::Document();
    for (const auto& f : expr.doc) {
      if (!f.key.empty() && f.key[0] == '$') {
        return Err(16410, "FieldPath field names may not start with '$'.");
      }
      auto v = Evaluate(f.value, root, ctx);
      if (!v) return v;
      // A missing value leaves the field out: {x: "$nofield", y: 1} becomes {y: 1}.
      if (!IsMissing(*v)) out.doc.push_back(Field{f.key, std::move(*v)});
    }
    return out;
  }
  if (expr.IsArray()) {
    Value out = Value::Array();
    for (const auto& e : expr.arr) {
      auto v = Evaluate(e, root, ctx);
      if (!v) return v;
      // In an array a missing value becomes null instead, so that the later elements keep their
      // positions.
      out.arr.push_back(NullIfMissing(std::move(*v)));
    }
    return out;
  }
  return expr;
}

// ---- projection ----

struct Projection::Node {
  // An inner node has children and no rule of its own; the other three kinds are leaves that
  // decide about one field.
  enum class Kind { kInner, kInclude, kExclude, kExpr };
  Kind kind = Kind::kInner;
  // Set on each leaf, but read just for computed fields.
  Value expr;
  // A list in the order of the specification and not a map, because computed fields are written
  // out in that order.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;

  // Returns the slot inside children, so the pointer is stale once a child is added.
  std::shared_ptr<Node>* Find(const std::string& k) {
    for (auto& c : children) {
      if (c.first == k) return &c.second;
    }
    return nullptr;
  }
  std::shared_ptr<Node> Child(const std::string& k) const {
    for (const auto& c : children) {
      if (c.first == k) return c.second;
    }
    return nullptr;
  }
};

// Turns the specification into a tree with one node per path part, so that Apply can walk a
// document and the tree together: {"a.b": 1, "a.c": 1} gives one inner node "a" with two leaves.
// It refuses a mix of inclusion and exclusion, and paths that overlap.
Res<Projection> Projection::Compile(const Value& spec) {
  Projection p;
  p.root_ = std::make_shared<Node>();
  if (!spec.IsDoc()) return Err(kTypeMismatch, "projection must be an object");
  // Zero until the first field other than _id decides it.
  int mode = 0;  // 1 inclusion, -1 exclusion
  for (const auto& f : spec.doc) {
    Node::Kind kind;
    if (f.value.IsNumber() || f.value.type == BSON_TYPE_BOOL) {
      kind = f.value.Truthy() ? Node::Kind::kInclude : Node::Kind::kExclude;
    } else {
      kind = Node::Kind::kExpr;
    }
    // _id takes no part in the choice of mode, so {a: 1, _id: 0} is valid. Excluding it just sets
    // a flag, and including it adds nothing.
    if (f.key == "_id") {
      if (kind == Node::Kind::kExclude) {
        p.include_id_ = false;
        continue;
      }
      if (kind == Node::Kind::kInclude) continue;
    } else {
      // A computed field counts as inclusion, so it can't stand next to an excluded field.
      int m = kind == Node::Kind::kExclude ? -1 : 1;
      if (mode != 0 && mode != m) {
        return Err(31254, std::string("Cannot do ") + (m < 0 ? "exclusion" : "inclusion") +
                              " on field " + f.key + " in " + (m < 0 ? "inclusion" : "exclusion") +
                              " projection");
      }
      mode = m;
    }
    auto parts = SplitPath(f.key);
    // Each part can become one level of the result, so a path longer than the nesting limit is
    // refused before any node is made.
    if (parts.size() > static_cast<size_t>(kMaxNestingDepth))
      return std::unexpected(ResultDepthError());
    std::shared_ptr<Node> cur = p.root_;
    for (size_t k = 0; k < parts.size(); ++k) {
      auto* child = cur->Find(parts[k]);
      if (k + 1 == parts.size()) {
        auto leaf = std::make_shared<Node>();
        leaf->kind = kind;
        leaf->expr = f.value;
        // A leaf may not land on any existing node: "a" after "a.b" fails here, and "a.b" after
        // "a" fails in the check for non-inner nodes below.
        if (child) {
          return Err(31250, "Path collision at " + f.key);
        }
        cur->children.emplace_back(parts[k], leaf);
      } else {
        if (!child) {
          cur->children.emplace_back(parts[k], std::make_shared<Node>());
          // Fetched again, because adding to the list may have moved its elements.
          child = &cur->children.back().second;
        } else if ((*child)->kind != Node::Kind::kInner) {
          return Err(31250, "Path collision at " + f.key);
        }
        cur = *child;
      }
    }
  }
  // Mode is still zero when no field but _id was named; {_id: 1} then counts as an inclusion that
  // yields _id alone.
  p.inclusion_ = mode >= 0;
  // {_id: 0} alone is an exclusion projection.
  if (mode == 0 && !p.include_id_) p.inclusion_ = false;
  // An empty specification keeps the whole document, which Apply settles first.
  p.empty_ = spec.doc.empty();
  return p;
}

Res<Value> Projection::Apply(const Value& doc, const ExprContext& ctx) const {
  if (empty_) return doc;
  // Recursive helpers over the node tree.
  std::function<Res<Value>(const Value&, const Node&)> include;
  // Both functions are declared before they get their bodies, because each calls itself by name
  // through the captured variable.
  std::function<Value(const Value&, const Node&)> exclude;
  include = [&](const Value& v, const Node& n) -> Res<Value> {
    if (v.IsArray()) {
      Value out = Value::Array();
      for (const auto& e : v.arr) {
        // Inclusion below an array drops the elements that have no fields: "a.b" on {a: [{b: 1, c:
        // 2}, 5]} gives {a: [{b: 1}]}.
        if (!e.IsDoc() && !e.IsArray()) continue;
        auto r = include(e, n);
        if (!r) return r;
        out.arr.push_back(std::move(*r));
      }
      return out;
    }
    Value out = Value::Document();
    for (const auto& f : v.doc) {
      std::shared_ptr<Node> child = n.Child(f.key);
      if (!child) continue;
      if (child->kind == Node::Kind::kInclude) {
        out.doc.push_back(f);
      } else if (child->kind == Node::Kind::kInner) {
        // A scalar where the path still goes on has nothing to include, so the field is left out.
        if (f.value.IsDoc() || f.value.IsArray()) {
          auto r = include(f.value, *child);
          if (!r) return r;
          out.doc.push_back(Field{f.key, std::move(*r)});
        }
      }
    }
    // Computed fields (and inner nodes holding them) follow, in projection order.
    for (const auto& c : n.children) {
      if (c.second->kind == Node::Kind::kExpr) {
        // Evaluated against the top document and not the part being walked, so "$x" means the
        // top-level x at any depth.
        auto r = Evaluate(c.second->expr, doc, ctx);
        if (!r) return r;
        if (!IsMissing(*r)) out.Set(c.first, std::move(*r));
      }
    }
    return out;
  };
  exclude = [&](const Value& v, const Node& n) -> Value {
    if (v.IsArray()) {
      Value out = Value::Array();
      // Exclusion keeps plain elements: removing "a.b" from {a: [{b: 1, c: 2}, 5]} gives {a: [{c:
      // 2}, 5]}.
      for (const auto& e : v.arr) out.arr.push_back(e.IsDoc() || e.IsArray() ? exclude(e, n) : e);
      return out;
    }
    Value out = Value::Document();
    for (const auto& f : v.doc) {
      std::shared_ptr<Node> child = n.Child(f.key);
      // A field without a node is copied whole. An excluded leaf matches neither branch, and that
      // is how it disappears.
      if (!child) {
        out.doc.push_back(f);
      } else if (child->kind == Node::Kind::kInner) {
        if (f.value.IsDoc() || f.value.IsArray()) {
          out.doc.push_back(Field{f.key, exclude(f.value, *child)});
        } else {
          out.doc.push_back(f);
        }
      }
    }
    return out;
  };
  if (!inclusion_) {
    Value out = exclude(doc, *root_);
    // An excluded _id has no node in the tree, so the walk above kept it and it is taken out here.
    if (!include_id_) out.Remove("_id");
    return out;
  }
  auto r = include(doc, *root_);
  if (!r) return r;
  if (include_id_) {
    if (const Value* id = doc.Get("_id")) {
      r->Remove("_id");
      r->doc.insert(r->doc.begin(), Field{"_id", *id});
    }
  }
  return r;
}

// ---- sort ----

Res<SortSpec> SortSpec::Compile(const Value& spec) {
  SortSpec s;
  if (!spec.IsDoc()) return Err(kTypeMismatch, "sort must be an object");
  for (const auto& f : spec.doc) {
    // Zero stands for an invalid direction. The value is compared as a number, so 1, 1.0 and a
    // 64-bit 1 are equal here, while 2 and true are refused.
    int dir = 0;
    if (f.value.IsNumber()) {
      double d = f.value.AsDouble();
      if (d == 1) dir = 1;
      if (d == -1) dir = -1;
    }
    if (dir == 0) {
      return Err(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    }
    // The order of the fields in the specification is their weight: a later key decides just the
    // ties of the earlier ones.
    s.keys_.emplace_back(SplitPath(f.key), dir);
  }
  return s;
}

namespace {

// The sort key of one path: arrays sort by their smallest element ascending and their largest
// descending; missing sorts as null.
Value SortKey(const Value& doc, const std::vector<std::string>& path, int dir) {
  Value v = PathValue(doc, path);
  if (IsMissing(v)) return Value::Null();
  if (v.IsArray()) {
    if (v.arr.empty()) {
      // An empty array has no element to represent it. It gets a value of its own, distinct from
      // the null used for a missing field.
      Value u;
      u.type = BSON_TYPE_UNDEFINED;
      return u;
    }
    // For [3, 1, 2] the key is 1 ascending and 3 descending, so a key depends on the direction it
    // was made for.
    const Value* best = &v.arr[0];
    for (const auto& e : v.arr) {
      int c = Compare(e, *best);
      if ((dir > 0 && c < 0) || (dir < 0 && c > 0)) best = &e;
    }
    return *best;
  }
  return v;
}

}  // namespace

// Works out both keys anew on each call, which suits single comparisons; Sort prepares its keys
// instead. Zero means equal in every key, and also that there are no keys.
int SortSpec::CompareDocs(const Value& a, const Value& b) const {
  for (const auto& [path, dir] : keys_) {
    int c = Compare(SortKey(a, path, dir), SortKey(b, path, dir));
    if (c != 0) return dir > 0 ? c : -c;
  }
  return 0;
}

// The keys hold plain values, and the direction is applied by KeyLess. They belong to this
// specification alone, since the direction already chose the element taken from an array.
std::vector<Value> SortSpec::KeyOf(const Value& doc) const {
  std::vector<Value> k;
  for (const auto& [path, dir] : keys_) k.push_back(SortKey(doc, path, dir));
  return k;
}

// Both lists must come from KeyOf on this same SortSpec, one value per key. A full tie gives false
// both ways, as a sort needs.
bool SortSpec::KeyLess(const std::vector<Value>& a, const std::vector<Value>& b) const {
  for (size_t k = 0; k < keys_.size(); ++k) {
    int c = Compare(a[k], b[k]);
    if (c != 0) return keys_[k].second > 0 ? c < 0 : c > 0;
  }
  return false;
}

void SortSpec::Sort(std::vector<Value>& docs) const {
  if (keys_.empty()) return;
  // Keys are computed once per document, not once per comparison.
  std::vector<std::pair<std::vector<Value>, size_t>> keyed;
  keyed.reserve(docs.size());
  for (size_t n = 0; n < docs.size(); ++n) {
    std::vector<Value> k;
    for (const auto& [path, dir] : keys_) k.push_back(SortKey(docs[n], path, dir));
    keyed.emplace_back(std::move(k), n);
  }
  // Stable, so documents that tie in every key keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    for (size_t k = 0; k < keys_.size(); ++k) {
      int c = Compare(x.first[k], y.first[k]);
      if (c != 0) return keys_[k].second > 0 ? c < 0 : c > 0;
    }
    return false;
  });
  std::vector<Value> out;
  out.reserve(docs.size());
  // Each index occurs once, so each document is moved out exactly once.
  for (auto& [k, n] : keyed) out.push_back(std::move(docs[n]));
  docs = std::move(out);
}

// ---- pipeline ----

namespace {

// Sets a dotted path in a document, creating sub-documents (expressions' $set semantics).
void SetPath(Value& doc, const std::vector<std::string>& parts, size_t i, Value v) {
  // At the last part a missing value removes the field; that is how $$REMOVE works in $addFields.
  if (i + 1 == parts.size()) {
    if (IsMissing(v)) {
      doc.Remove(parts[i]);
    } else {
      doc.Set(parts[i], std::move(v));
    }
    return;
  }
  Value* child = doc.Get(parts[i]);
  if (child && child->IsArray()) {
    // The path goes on in each document of the array and skips other elements: setting "a.b" to 2
    // in {a: [{b: 1}, 5]} gives {a: [{b: 2}, 5]}. v is copied here because several elements may
    // need it.
    for (auto& e : child->arr) {
      if (e.IsDoc()) SetPath(e, parts, i + 1, v);
    }
    return;
  }
  // A scalar in the way is replaced by a document: "a.b" set to 2 in {a: 1} gives {a: {b: 2}}. A
  // missing value creates nothing and leaves the scalar alone.
  if (!child || !child->IsDoc()) {
    if (IsMissing(v)) return;
    doc.Set(parts[i], Value::Document());
    // Looked up again, since Set has just put a new value there and the old pointer may be null.
    child = doc.Get(parts[i]);
  }
  SetPath(*child, parts, i + 1, std::move(v));
}

// Leaves the document as it is if the path doesn't exist. Parents are kept even when emptied:
// "a.b" removed from {a: {b: 1}} leaves {a: {}}. In an array the path goes on in each element that
// is a document.
void UnsetPath(Value& doc, const std::vector<std::string>& parts, size_t i) {
  if (i + 1 == parts.size()) {
    doc.Remove(parts[i]);
    return;
  }
  Value* child = doc.Get(parts[i]);
  if (!child) return;
  if (child->IsDoc()) UnsetPath(*child, parts, i + 1);
  if (child->IsArray()) {
    for (auto& e : child->arr) {
      if (e.IsDoc()) UnsetPath(e, parts, i + 1);
    }
  }
}

Res<Value> AddFields(const Value& doc, const Value& spec, const ExprContext& ctx) {
  if (!spec.IsDoc()) return Err(40272, "$addFields stage must be an object");
  Value out = doc;
  for (const auto& f : spec.doc) {
    auto parts = SplitPath(f.key);
    if (parts.size() > static_cast<size_t>(kMaxNestingDepth))
      return std::unexpected(ResultDepthError());
    // Evaluated against the input and not the copy being built, so the fields of one stage don't
    // see each other: {a: "$b", b: "$a"} swaps the two.
    auto v = Evaluate(f.value, doc, ctx);
    if (!v) return v;
    SetPath(out, parts, 0, std::move(*v));
  }
  return out;
}

// Works on a copy. A path that is listed twice or doesn't exist changes nothing.
Res<Value> Unset(const Value& doc, const Value& spec) {
  Value out = doc;
  if (spec.IsString()) {
    UnsetPath(out, SplitPath(spec.s), 0);
    return out;
  }
  if (!spec.IsArray()) return Err(31002, "$unset stage must be a string or an array");
  for (const auto& p : spec.arr) {
    if (!p.IsString())
      return Err(31120, "$unset stage must be a string or an array containing only string values");
    UnsetPath(out, SplitPath(p.s), 0);
  }
  return out;
}

// Each document must yield a new document, so a missing value is an error and doesn't drop the
// document.
Res<Value> ReplaceRoot(const Value& doc, const Value& expr, const ExprContext& ctx) {
  auto v = Evaluate(expr, doc, ctx);
  if (!v) return v;
  if (!v->IsDoc()) {
    return Err(40228, "'newRoot' expression must evaluate to an object, but resulting value was: " +
                          (IsMissing(*v) ? std::string("MISSING") : ToShell(*v)) +
                          ". Type of resulting value: '" + TypeOfForError(*v) + "'.");
  }
  return v;
}

// One output field of a $group: its name, its operator and the argument, still unevaluated because
// it is worked out for each document.
struct Accumulator {
  std::string name;
  std::string op;
  Value arg;
};

// Checks the accumulators first, then runs once over the documents and updates the running state
// of each one's group, and finally turns each state into a row. Rows come out in the order in
// which their groups first appeared. Without documents there are no rows, even for a constant _id.
Res<std::vector<Value>> Group(const std::vector<Value>& docs, const Value& spec,
                              const ExprContext& ctx) {
  if (!spec.IsDoc()) return Err(15947, "a group's fields must be specified in an object");
  const Value* id_expr = spec.Get("_id");
  if (!id_expr) return Err(15955, "a $group stage must include an _id");
  std::vector<Accumulator> accs;
  for (const auto& f : spec.doc) {
    if (f.key == "_id") continue;
    if (!f.value.IsDoc() || f.value.doc.size() != 1) {
      return Err(40234, "The field '" + f.key + "' must be an accumulator object");
    }
    const std::string& op = f.value.doc[0].key;
    static const char* kOps[] = {"$sum",  "$avg",  "$min",      "$max",  "$first",
                                 "$last", "$push", "$addToSet", "$count"};
    bool known = false;
    for (const char* k : kOps) known = known || op == k;
    if (!known) return Err(15952, "unknown group operator '" + op + "'");
    accs.push_back({f.key, op, f.value.doc[0].value});
  }
  struct State {
    Value id;
    // Missing means "no value yet", which $min and $max rely on.
    std::vector<Value> vals;  // running value per accumulator
    // Used by $avg alone, to divide its sum at the end.
    std::vector<int64_t> counts;
    // Used by $first alone.
    std::vector<bool> seen;
  };
  std::vector<State> groups;
  std::map<std::string, size_t> index;  // encoded id -> group
  for (const auto& d : docs) {
    auto id = Evaluate(*id_expr, d, ctx);
    if (!id) return std::unexpected(id.error());
    // Documents without the grouping field join those where it is null.
    Value idv = NullIfMissing(std::move(*id));
    // Numbers that compare equal group together (1 and 1.0), so normalise them in the key.
    std::string key = ToShell(idv.IsNumber() ? Value::Double(idv.AsDouble()) : idv) +
                      std::to_string(CanonicalRank(idv.type));
    // The type rank at the end of the key keeps values apart whose text is alike but whose types
    // rank differently.
    auto it = index.find(key);
    size_t g;
    if (it == index.end()) {
      g = groups.size();
      index.emplace(key, g);
      State s;
      // The group shows the _id in the form seen first: 1 followed by 1.0 gives one group with _id
      // 1.
      s.id = idv;
      s.vals.resize(accs.size(), Missing());
      s.counts.resize(accs.size(), 0);
      s.seen.resize(accs.size(), false);
      for (size_t a = 0; a < accs.size(); ++a) {
        if (accs[a].op == "$sum" || accs[a].op == "$count") s.vals[a] = Value::Int32(0);
        if (accs[a].op == "$push" || accs[a].op == "$addToSet") s.vals[a] = Value::Array();
        if (accs[a].op == "$avg") s.vals[a] = Value::Double(0);
      }
      groups.push_back(std::move(s));
    } else {
      g = it->second;
    }
    // Taken after a new group may have been added, since growing the list can move the states.
    State& s = groups[g];
    for (size_t a = 0; a < accs.size(); ++a) {
      const auto& acc = accs[a];
      if (acc.op == "$count") {
        // The argument of $count isn't evaluated.
        s.vals[a] = AddNumbers(s.vals[a], Value::Int32(1));
        continue;
      }
      auto v = Evaluate(acc.arg, d, ctx);
      if (!v) return std::unexpected(v.error());
      if (acc.op == "$sum") {
        if (v->IsNumber()) s.vals[a] = AddNumbers(s.vals[a], *v);
      } else if (acc.op == "$avg") {
        if (v->IsNumber()) {
          s.vals[a].d += v->AsDouble();
          ++s.counts[a];
        }
      } else if (acc.op == "$min" || acc.op == "$max") {
        if (IsMissing(*v) || v->IsNullish()) continue;
        if (IsMissing(s.vals[a]) ||
            (acc.op == "$min" ? Compare(*v, s.vals[a]) < 0 : Compare(*v, s.vals[a]) > 0)) {
          s.vals[a] = *v;
        }
      } else if (acc.op == "$first") {
        // Null counts as a first value, so the flag and not the value decides whether one was
        // seen.
        if (!s.seen[a]) s.vals[a] = NullIfMissing(*v);
        s.seen[a] = true;
      } else if (acc.op == "$last") {
        s.vals[a] = NullIfMissing(*v);
      } else if (acc.op == "$push") {
        // A missing value adds nothing, while a stored null is pushed.
        if (!IsMissing(*v)) s.vals[a].arr.push_back(*v);
      } else if (acc.op == "$addToSet") {
        if (IsMissing(*v)) continue;
        bool dup = false;
        for (const auto& e : s.vals[a].arr) dup = dup || Equal(e, *v);
        if (!dup) s.vals[a].arr.push_back(*v);
      }
    }
  }
  std::vector<Value> out;
  for (auto& s : groups) {
    Value row = Value::Document();
    row.doc.push_back(Field{"_id", s.id});
    for (size_t a = 0; a < accs.size(); ++a) {
      Value v = s.vals[a];
      if (accs[a].op == "$avg") {
        // For the values 1 and 2 the state holds 3.0 and 2, which gives 1.5. Without any number
        // the average is null and nothing is divided by zero.
        v = s.counts[a] ? Value::Double(v.d / static_cast<double>(s.counts[a])) : Value::Null();
      }
      row.doc.push_back(Field{accs[a].name, NullIfMissing(std::move(v))});
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Turns one document with an array into one per element: {_id: 1, a: [5, 6]} gives {_id: 1, a: 5}
// and {_id: 1, a: 6}. An option decides what happens to documents with nothing to unwind.
Res<std::vector<Value>> Unwind(std::vector<Value> docs, const Value& spec) {
  std::string path;
  bool preserve = false;
  std::string index_field;
  if (spec.IsString()) {
    path = spec.s;
  } else if (spec.IsDoc() && spec.Get("path") && spec.Get("path")->IsString()) {
    path = spec.Get("path")->s;
    if (const Value* p = spec.Get("preserveNullAndEmptyArrays")) preserve = p->Truthy();
    if (const Value* p = spec.Get("includeArrayIndex"); p && p->IsString()) index_field = p->s;
  } else {
    return Err(15981, "expected either a string or an object as the argument of the $unwind stage");
  }
  // The test for empty comes first, so that path[0] exists when it is read.
  if (path.empty() || path[0] != '$') {
    return Err(28818, "path option to $unwind stage should be prefixed with a '$': " + path);
  }
  auto parts = SplitPath(path.substr(1));
  std::vector<Value> out;
  for (auto& d : docs) {
    // A copy of the value, so it stays whole when the document is moved from below.
    Value v = PathValue(d, parts);
    if (v.IsArray() && !v.arr.empty()) {
      // The copies are made of the document without its array: each element costs the rest of
      // the document, not the whole array again.
      Value base = std::move(d);
      SetPath(base, parts, 0, Value::Null());
      for (size_t k = 0; k < v.arr.size(); ++k) {
        Value copy = base;
        // Each element is used once and can be moved. The index written next to it counts from
        // zero.
        SetPath(copy, parts, 0, std::move(v.arr[k]));
        if (!index_field.empty()) copy.Set(index_field, Value::Int64(static_cast<int64_t>(k)));
        out.push_back(std::move(copy));
      }
    } else if (!v.IsArray() && !IsMissing(v) && !v.IsNullish()) {
      // A value that isn't an array passes through as if it were a single element, but its index
      // is null.
      Value copy = d;
      if (!index_field.empty()) copy.Set(index_field, Value::Null());
      out.push_back(std::move(copy));
    } else if (preserve) {
      Value copy = d;
      if (v.IsArray()) UnsetPath(copy, parts, 0);  // an empty list leaves no field
      if (!index_field.empty()) copy.Set(index_field, Value::Null());
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace

// Runs the stages in order, each on the output of the one before. The documents are held by value,
// so stages can move them along, and an error returns at once without a partial result. A stage is
// checked when its turn comes, so a bad one is reported after the earlier ones have run.
Res<std::vector<Value>> RunPipeline(std::vector<Value> docs, const Value& pipeline,
                                    const ExprContext& ctx) {
  if (!pipeline.IsArray())
    return Err(kTypeMismatch, "'pipeline' option must be specified as an array");
  for (const auto& stage : pipeline.arr) {
    if (!stage.IsDoc() || stage.doc.size() != 1) {
      return Err(40323, "A pipeline stage object must contain exactly one field.");
    }
    const std::string& name = stage.doc[0].key;
    const Value& spec = stage.doc[0].value;
    if (name == "$match") {
      if (!spec.IsDoc()) return Err(15959, "the match filter must be an expression in an object");
      // Compiled once per stage and then used for each document.
      auto m = Matcher::Compile(spec);
      if (!m) return std::unexpected(m.error());
      std::vector<Value> keep;
      for (auto& d : docs) {
        if (m->Matches(d)) keep.push_back(std::move(d));
      }
      docs = std::move(keep);
    } else if (name == "$group") {
      auto r = Group(docs, spec, ctx);
      if (!r) return r;
      docs = std::move(*r);
    } else if (name == "$sort") {
      auto s = SortSpec::Compile(spec);
      if (!s) return std::unexpected(s.error());
      // SortSpec accepts an empty specification as "keep the order", but as a stage it is refused.
      if (s->empty()) return Err(15976, "$sort stage must have at least one sort key");
      s->Sort(docs);
    } else if (name == "$skip" || name == "$limit") {
      auto n = spec.AsInt64();
      // Skipping zero documents is allowed, but a limit of zero is not. n is empty when the number
      // has no 64-bit value, so it is tested before it is read.
      if (!spec.IsNumber() || !n || *n < 0 || (name == "$limit" && *n == 0)) {
        return Err(name == "$skip" ? 15956 : 15958,
                   name == "$skip"
                       ? "invalid argument to $skip stage: Expected a non-negative number"
                       : "the limit must be positive");
      }
      size_t k = static_cast<size_t>(*n);
      if (name == "$skip") {
        // The count is cut to the size of the list: skipping 10 of 3 documents erases 3 and stays
        // in range.
        docs.erase(docs.begin(),
                   docs.begin() + static_cast<std::ptrdiff_t>(std::min(k, docs.size())));
      } else if (docs.size() > k) {
        docs.resize(k);
      }
    } else if (name == "$project") {
      auto p = Projection::Compile(spec);
      if (!p) return std::unexpected(p.error());
      // Compile takes an empty projection as "keep everything", so the stage has to refuse it
      // itself.
      if (spec.doc.empty()) return Err(51272, "projection must have at least one field");
      for (auto& d : docs) {
        auto r = p->Apply(d, ctx);
        if (!r) return std::unexpected(r.error());
        d = std::move(*r);
      }
    } else if (name == "$count") {
      if (!spec.IsString() || spec.s.empty()) {
        return Err(40156, "the count field must be a non-empty string");
      }
      // Read before the list is cleared. With no input there is no row at all, rather than a row
      // with 0.
      size_t n = docs.size();
      docs.clear();
      if (n > 0) {
        Value row = Value::Document();
        row.doc.push_back(Field{spec.s, Value::Int32(static_cast<int32_t>(n))});
        docs.push_back(std::move(row));
      }
    } else if (name == "$unwind") {
      auto r = Unwind(std::move(docs), spec);
      if (!r) return r;
      docs = std::move(*r);
    } else if (name == "$addFields" || name == "$set") {
      for (auto& d : docs) {
        auto r = AddFields(d, spec, ctx);
        if (!r) return std::unexpected(r.error());
        d = std::move(*r);
      }
    } else if (name == "$unset") {
      for (auto& d : docs) {
        auto r = Unset(d, spec);
        if (!r) return std::unexpected(r.error());
        d = std::move(*r);
      }
    } else if (name == "$replaceRoot" || name == "$replaceWith") {
      // The two names differ in where the expression is: $replaceWith is the expression, and
      // $replaceRoot holds it in newRoot.
      const Value* expr = &spec;
      if (name == "$replaceRoot") {
        expr = spec.IsDoc() ? spec.Get("newRoot") : nullptr;
        if (!expr) return Err(40231, "no newRoot specified for the $replaceRoot stage");
      }
      for (auto& d : docs) {
        auto r = ReplaceRoot(d, *expr, ctx);
        if (!r) return std::unexpected(r.error());
        d = std::move(*r);
      }
    } else {
      return Err(40324, "Unrecognized pipeline stage name: '" + name + "'");
    }
    // Stages that build documents can nest them past what BSON carries (a stage repeated,
    // $$ROOT placed under a long path): refused after the stage, before a next one nests
    // them further.
    if (name == "$group" || name == "$project" || name == "$addFields" || name == "$set" ||
        name == "$replaceRoot" || name == "$replaceWith") {
      // A new stage that can nest documents deeper belongs in the condition above too.
      for (const auto& d : docs) {
        if (!NestingWithin(d, kMaxNestingDepth)) return std::unexpected(ResultDepthError());
      }
    }
  }
  return docs;
}

// Computes the new version of one document and leaves the given one as it was, so a failure
// changes nothing. A pipeline that isn't an array passes the loop and is refused by RunPipeline.
Res<Value> RunUpdatePipeline(const Value& doc, const Value& pipeline, const ExprContext& ctx) {
  for (const auto& stage : pipeline.arr) {
    if (!stage.IsDoc() || stage.doc.size() != 1) {
      return Err(40323, "A pipeline stage object must contain exactly one field.");
    }
    const std::string& name = stage.doc[0].key;
    // The allowed stages turn one document into exactly one. Others such as $match or $unwind
    // could give none or several, so every name is checked before the first stage runs.
    if (name != "$addFields" && name != "$set" && name != "$unset" && name != "$project" &&
        name != "$replaceRoot" && name != "$replaceWith") {
      return Err(kInvalidOptions, name + " is not allowed to be used within an update");
    }
  }
  auto r = RunPipeline({doc}, pipeline, ctx);
  if (!r) return std::unexpected(r.error());
  // Guards the access below, should a stage that changes the number of documents ever be allowed
  // above.
  if (r->size() != 1) return Err(kInternalError, "update pipeline must produce one document");
  return std::move((*r)[0]);
}

}  // namespace devdb
