#include "tools/devdb/matcher.h"

#include <re2/re2.h>

#include <chrono>
#include <cmath>

#include "tools/devdb/expr.h"

namespace devdb {

namespace {

enum class Op {
  kEq,
  kNe,
  kGt,
  kGte,
  kLt,
  kLte,
  kIn,
  kNin,
  kExists,
  kRegex,
  kSize,
  kAll,
  kElemMatch,
  kNot,
  kType,
  kMod,
};

struct Pred {
  Op op = Op::kEq;
  Value arg;
  std::shared_ptr<const re2::RE2> re;  // kRegex, or kEq with a regex argument
  std::vector<std::shared_ptr<const re2::RE2>>
      res;                          // kIn / kNin: per list entry (null for non-regex)
  std::vector<Pred> subs;           // kNot, kAll, kElemMatch (value form)
  std::shared_ptr<MatchNode> node;  // kElemMatch (document form)
  bool value_form = false;
};

struct Leaf {
  const Value* v;  // nullptr: missing
  int64_t idx;     // index in the first array traversed, -1 when none
};

void Collect(const Value& cur, const std::vector<std::string>& parts, size_t i, int64_t idx,
             std::vector<Leaf>& out) {
  if (i == parts.size()) {
    out.push_back({&cur, idx});
    return;
  }
  if (cur.IsDoc()) {
    const Value* c = cur.Get(parts[i]);
    if (!c) {
      out.push_back({nullptr, idx});
    } else {
      Collect(*c, parts, i + 1, idx, out);
    }
    return;
  }
  if (cur.IsArray()) {
    if (auto n = ArrayIndex(parts[i])) {
      if (*n < cur.arr.size()) {
        Collect(cur.arr[*n], parts, i + 1, idx < 0 ? static_cast<int64_t>(*n) : idx, out);
      } else {
        out.push_back({nullptr, idx});
      }
      return;
    }
    for (size_t k = 0; k < cur.arr.size(); ++k) {
      if (cur.arr[k].IsDoc()) {
        Collect(cur.arr[k], parts, i, idx < 0 ? static_cast<int64_t>(k) : idx, out);
      }
    }
    return;
  }
  out.push_back({nullptr, idx});
}

bool RegexMatch(const re2::RE2& re, const Value& v) {
  if (v.type != BSON_TYPE_UTF8 && v.type != BSON_TYPE_SYMBOL) return false;
  return RegexSearch(re, v.s);
}

bool CompareOk(Op op, const Value& v, const Value& arg) {
  // Comparisons only meet values of the same canonical type (numbers with numbers, ...),
  // except MinKey/MaxKey arguments, which bound everything.
  if (CanonicalRank(v.type) != CanonicalRank(arg.type)) {
    if (arg.type == BSON_TYPE_MAXKEY) return op == Op::kLt || op == Op::kLte;
    if (arg.type == BSON_TYPE_MINKEY) return op == Op::kGt || op == Op::kGte;
    return false;
  }
  // NaN compares equal only to NaN and is neither greater nor smaller than a number.
  if (v.IsNumber() && arg.IsNumber()) {
    bool vn = std::isnan(v.AsDouble()), an = std::isnan(arg.AsDouble());
    if (vn || an) return (vn && an) && (op == Op::kGte || op == Op::kLte);
  }
  int c = Compare(v, arg);
  switch (op) {
    case Op::kGt:
      return c > 0;
    case Op::kGte:
      return c >= 0;
    case Op::kLt:
      return c < 0;
    case Op::kLte:
      return c <= 0;
    default:
      return false;
  }
}

bool TypeMatches(const Value& v, const Value& arg) {
  if (arg.IsNumber()) {
    auto n = arg.AsInt64();
    return n && static_cast<int64_t>(v.type) == *n;
  }
  if (arg.IsString()) {
    if (arg.s == "number") return v.IsNumber();
    return TypeName(v.type) == arg.s;
  }
  if (arg.IsArray()) {
    for (const auto& a : arg.arr) {
      if (TypeMatches(v, a)) return true;
    }
  }
  return false;
}

}  // namespace

struct MatchNode {
  enum class Kind { kAnd, kOr, kNor, kField, kTrue, kFalse, kExpr };
  Kind kind = Kind::kAnd;
  std::vector<MatchNode> children;
  std::vector<std::string> path;
  std::vector<Pred> preds;
  Value expr;          // kExpr: an aggregation expression over the document
  int64_t now_ms = 0;  // kExpr: $$NOW, fixed when the filter is compiled

  bool Match(const Value& doc, std::optional<size_t>* pos) const;
};

namespace {

bool EvalPred(const Pred& p, const std::vector<Leaf>& leaves, std::optional<size_t>* pos);

// A positive predicate on one value (no array expansion).
bool EvalScalar(const Pred& p, const Value* v) {
  switch (p.op) {
    case Op::kEq:
      if (!v) return p.arg.IsNullish();
      if (p.re && RegexMatch(*p.re, *v)) return true;
      if (p.arg.IsNullish()) return v->IsNullish();
      return Equal(*v, p.arg);
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte:
      if (p.arg.IsNullish() && (p.op == Op::kGte || p.op == Op::kLte)) {
        return !v || v->IsNullish();
      }
      return v && CompareOk(p.op, *v, p.arg);
    case Op::kIn:
      for (size_t k = 0; k < p.arg.arr.size(); ++k) {
        const Value& item = p.arg.arr[k];
        if (p.res[k]) {
          if (v && (RegexMatch(*p.res[k], *v) || Equal(*v, item))) return true;
          continue;
        }
        if (!v) {
          if (item.IsNullish()) return true;
          continue;
        }
        if (item.IsNullish() ? v->IsNullish() : Equal(*v, item)) return true;
      }
      return false;
    case Op::kRegex:
      return v && (RegexMatch(*p.re, *v) ||
                   (v->type == BSON_TYPE_REGEX && v->s == p.arg.s && v->s2 == p.arg.s2));
    case Op::kType:
      return v && TypeMatches(*v, p.arg);
    case Op::kMod: {
      if (!v || !v->IsNumber()) return false;
      int64_t dividend;
      if (v->type == BSON_TYPE_INT32 || v->type == BSON_TYPE_INT64) {
        dividend = v->i;
      } else {
        double d = v->AsDouble();
        if (std::isnan(d) || std::isinf(d)) return false;
        // Out-of-range doubles saturate, as MongoDB's conversion does.
        auto n = DoubleToInt64(std::trunc(d));
        dividend = n ? *n : (d < 0 ? INT64_MIN : INT64_MAX);
      }
      return SafeMod(dividend, p.arg.arr[0].i) == p.arg.arr[1].i;
    }
    default:
      return false;
  }
}

// Whether the predicate holds for a leaf, expanding a leaf array into its elements.
bool EvalLeaf(const Pred& p, const Leaf& leaf, std::optional<size_t>* pos) {
  const Value* v = leaf.v;
  auto record = [&](int64_t elem) {
    if (!pos || pos->has_value()) return;
    if (leaf.idx >= 0) {
      *pos = static_cast<size_t>(leaf.idx);
    } else if (elem >= 0) {
      *pos = static_cast<size_t>(elem);
    }
  };
  switch (p.op) {
    case Op::kExists:
      if (v) record(-1);
      return v != nullptr;
    case Op::kSize: {
      bool ok = v && v->IsArray() && p.arg.AsInt64() &&
                static_cast<int64_t>(v->arr.size()) == *p.arg.AsInt64();
      if (ok) record(-1);
      return ok;
    }
    case Op::kElemMatch: {
      if (!v || !v->IsArray()) return false;
      for (size_t k = 0; k < v->arr.size(); ++k) {
        const Value& e = v->arr[k];
        bool ok;
        if (p.value_form) {
          ok = true;
          std::vector<Leaf> one = {{&e, -1}};
          for (const auto& s : p.subs) {
            if (!EvalPred(s, one, nullptr)) {
              ok = false;
              break;
            }
          }
        } else {
          ok = e.IsDoc() && p.node->Match(e, nullptr);
        }
        if (ok) {
          record(static_cast<int64_t>(k));
          return true;
        }
      }
      return false;
    }
    case Op::kAll: {
      if (p.subs.empty()) return false;
      std::vector<Leaf> one = {leaf};
      for (const auto& s : p.subs) {
        if (!EvalPred(s, one, pos)) return false;
      }
      return true;
    }
    default:
      break;
  }
  if (!v) return EvalScalar(p, nullptr);
  // $type: "array" must see the array itself; elements are tested too.
  if (EvalScalar(p, v)) {
    record(-1);
    return true;
  }
  if (v && v->IsArray() && p.op != Op::kType) {
    for (size_t k = 0; k < v->arr.size(); ++k) {
      if (EvalScalar(p, &v->arr[k])) {
        record(static_cast<int64_t>(k));
        return true;
      }
    }
  } else if (v && v->IsArray()) {
    for (size_t k = 0; k < v->arr.size(); ++k) {
      if (EvalScalar(p, &v->arr[k])) return true;
    }
  }
  return false;
}

bool EvalPred(const Pred& p, const std::vector<Leaf>& leaves, std::optional<size_t>* pos) {
  switch (p.op) {
    case Op::kNe:
    case Op::kNin: {
      Pred pos_pred = p;
      pos_pred.op = p.op == Op::kNe ? Op::kEq : Op::kIn;
      return !EvalPred(pos_pred, leaves, nullptr);
    }
    case Op::kNot: {
      for (const auto& s : p.subs) {
        if (!EvalPred(s, leaves, nullptr)) return true;
      }
      return false;
    }
    case Op::kExists: {
      bool want = p.arg.Truthy();
      bool any = false;
      for (const auto& l : leaves) {
        if (EvalLeaf(p, l, want ? pos : nullptr)) {
          any = true;
          break;
        }
      }
      return any == want;
    }
    default:
      for (const auto& l : leaves) {
        if (EvalLeaf(p, l, pos)) return true;
      }
      return false;
  }
}

Res<Pred> CompileOp(const std::string& name, const Value& arg);
Res<MatchNode> CompileFilter(const Value& filter);

Res<void> CompileOperatorDoc(const Value& ops, std::vector<Pred>& out) {
  const Value* options = ops.Get("$options");
  for (const auto& f : ops.doc) {
    if (f.key == "$options") {
      if (!ops.Get("$regex")) return Err(kBadValue, "$options needs a $regex");
      continue;
    }
    auto p = CompileOp(f.key, f.value);
    if (!p) return std::unexpected(p.error());
    if (f.key == "$regex" && options && options->IsString() && p->re) {
      auto re = CompileRegex(f.value.s, options->s);
      if (!re) return std::unexpected(re.error());
      p->re = *re;
      p->arg.s2 = options->s;
    }
    out.push_back(std::move(*p));
  }
  return {};
}

bool IsOperatorDoc(const Value& v) {
  return v.IsDoc() && !v.doc.empty() && !v.doc.front().key.empty() && v.doc.front().key[0] == '$';
}

Res<Pred> CompileOp(const std::string& name, const Value& arg) {
  Pred p;
  p.arg = arg;
  auto need_array = [&](const char* op) -> Res<void> {
    if (!arg.IsArray()) return Err(kBadValue, std::string(op) + " needs an array");
    return {};
  };
  if (name == "$eq" || name == "$ne") {
    // No compiled regex here: {$eq: /re/} compares the regex value literally.
    p.op = name == "$eq" ? Op::kEq : Op::kNe;
    return p;
  }
  if (name == "$gt") {
    p.op = Op::kGt;
    return p;
  }
  if (name == "$gte") {
    p.op = Op::kGte;
    return p;
  }
  if (name == "$lt") {
    p.op = Op::kLt;
    return p;
  }
  if (name == "$lte") {
    p.op = Op::kLte;
    return p;
  }
  if (name == "$in" || name == "$nin") {
    if (auto r = need_array(name.c_str()); !r) return std::unexpected(r.error());
    p.op = name == "$in" ? Op::kIn : Op::kNin;
    for (const auto& item : arg.arr) {
      if (item.type == BSON_TYPE_REGEX) {
        auto re = CompileRegex(item.s, item.s2);
        if (!re) return std::unexpected(re.error());
        p.res.push_back(*re);
      } else {
        if (IsOperatorDoc(item)) return Err(kBadValue, "cannot nest $ under " + name);
        p.res.push_back(nullptr);
      }
    }
    return p;
  }
  if (name == "$exists") {
    p.op = Op::kExists;
    return p;
  }
  if (name == "$regex") {
    p.op = Op::kRegex;
    if (arg.type == BSON_TYPE_REGEX) {
      auto re = CompileRegex(arg.s, arg.s2);
      if (!re) return std::unexpected(re.error());
      p.re = *re;
      return p;
    }
    if (!arg.IsString()) return Err(kBadValue, "$regex has to be a string");
    auto re = CompileRegex(arg.s, "");
    if (!re) return std::unexpected(re.error());
    p.re = *re;
    p.arg = Value();
    p.arg.type = BSON_TYPE_REGEX;
    p.arg.s = arg.s;
    return p;
  }
  if (name == "$size") {
    if (!arg.IsNumber() || !arg.AsInt64() || *arg.AsInt64() < 0) {
      return Err(kBadValue, "$size needs a non-negative whole number");
    }
    p.op = Op::kSize;
    return p;
  }
  if (name == "$all") {
    if (auto r = need_array("$all"); !r) return std::unexpected(r.error());
    p.op = Op::kAll;
    for (const auto& item : arg.arr) {
      if (item.IsDoc() && item.Get("$elemMatch")) {
        auto sub = CompileOp("$elemMatch", *item.Get("$elemMatch"));
        if (!sub) return std::unexpected(sub.error());
        p.subs.push_back(std::move(*sub));
        continue;
      }
      Pred eq;
      eq.op = Op::kEq;
      eq.arg = item;
      if (item.type == BSON_TYPE_REGEX) {
        auto re = CompileRegex(item.s, item.s2);
        if (!re) return std::unexpected(re.error());
        eq.re = *re;
      }
      p.subs.push_back(std::move(eq));
    }
    return p;
  }
  if (name == "$elemMatch") {
    if (!arg.IsDoc()) return Err(kBadValue, "$elemMatch needs an Object");
    p.op = Op::kElemMatch;
    if (IsOperatorDoc(arg) && arg.doc.front().key != "$and" && arg.doc.front().key != "$or" &&
        arg.doc.front().key != "$nor") {
      p.value_form = true;
      if (auto r = CompileOperatorDoc(arg, p.subs); !r) return std::unexpected(r.error());
    } else {
      auto node = CompileFilter(arg);
      if (!node) return std::unexpected(node.error());
      p.node = std::make_shared<MatchNode>(std::move(*node));
    }
    return p;
  }
  if (name == "$not") {
    p.op = Op::kNot;
    if (arg.type == BSON_TYPE_REGEX) {
      Pred r;
      r.op = Op::kRegex;
      r.arg = arg;
      auto re = CompileRegex(arg.s, arg.s2);
      if (!re) return std::unexpected(re.error());
      r.re = *re;
      p.subs.push_back(std::move(r));
      return p;
    }
    if (!arg.IsDoc() || arg.doc.empty()) return Err(kBadValue, "$not needs a regex or a document");
    if (auto r = CompileOperatorDoc(arg, p.subs); !r) return std::unexpected(r.error());
    return p;
  }
  if (name == "$type") {
    p.op = Op::kType;
    return p;
  }
  if (name == "$mod") {
    if (!arg.IsArray() || arg.arr.size() < 2)
      return Err(kBadValue, "malformed mod, not enough elements");
    if (arg.arr.size() > 2) return Err(kBadValue, "malformed mod, too many elements");
    // Both arguments become int64 (truncated), as MongoDB 5 parses them; the matcher then
    // reads them from arg.arr[k].i.
    p.arg = Value::Array();
    for (int k = 0; k < 2; ++k) {
      const Value& a = arg.arr[k];
      const char* what = k == 0 ? "divisor" : "remainder";
      if (!a.IsNumber())
        return Err(kBadValue, std::string("malformed mod, ") + what + " not a number");
      int64_t n = a.i;
      if (a.type != BSON_TYPE_INT32 && a.type != BSON_TYPE_INT64) {
        double d = a.AsDouble();
        if (std::isnan(d) || std::isinf(d)) {
          return Err(kBadValue, std::string("malformed mod, ") + what +
                                    " value is invalid :: caused by :: Unable to coerce NaN/Inf "
                                    "to integral type");
        }
        auto t = DoubleToInt64(std::trunc(d));
        if (!t) {
          return Err(kBadValue, std::string("malformed mod, ") + what +
                                    " value is invalid :: caused by :: Out of bounds coercing to "
                                    "integral value");
        }
        n = *t;
      }
      p.arg.arr.push_back(Value::Int64(n));
    }
    if (p.arg.arr[0].i == 0) return Err(kBadValue, "divisor cannot be 0");
    p.op = Op::kMod;
    return p;
  }
  return Err(kBadValue, "unknown operator: " + name);
}

Res<MatchNode> CompileFilter(const Value& filter) {
  MatchNode node;
  node.kind = MatchNode::Kind::kAnd;
  for (const auto& f : filter.doc) {
    if (f.key == "$and" || f.key == "$or" || f.key == "$nor") {
      if (!f.value.IsArray() || f.value.arr.empty()) {
        return Err(kBadValue, f.key + " must be a nonempty array");
      }
      MatchNode group;
      group.kind = f.key == "$and"  ? MatchNode::Kind::kAnd
                   : f.key == "$or" ? MatchNode::Kind::kOr
                                    : MatchNode::Kind::kNor;
      for (const auto& sub : f.value.arr) {
        if (!sub.IsDoc()) return Err(kBadValue, "$or/$and/$nor entries need to be full objects");
        auto child = CompileFilter(sub);
        if (!child) return child;
        group.children.push_back(std::move(*child));
      }
      node.children.push_back(std::move(group));
      continue;
    }
    if (f.key == "$comment") continue;
    if (f.key == "$expr") {
      MatchNode e;
      e.kind = MatchNode::Kind::kExpr;
      e.expr = f.value;
      e.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      node.children.push_back(std::move(e));
      continue;
    }
    if (!f.key.empty() && f.key[0] == '$') {
      return Err(kBadValue, "unknown top level operator: " + f.key);
    }
    MatchNode field;
    field.kind = MatchNode::Kind::kField;
    field.path = SplitPath(f.key);
    if (IsOperatorDoc(f.value)) {
      if (auto r = CompileOperatorDoc(f.value, field.preds); !r) return std::unexpected(r.error());
    } else {
      Pred eq;
      eq.op = Op::kEq;
      eq.arg = f.value;
      if (f.value.type == BSON_TYPE_REGEX) {
        auto re = CompileRegex(f.value.s, f.value.s2);
        if (!re) return std::unexpected(re.error());
        eq.re = *re;
      }
      field.preds.push_back(std::move(eq));
    }
    node.children.push_back(std::move(field));
  }
  return node;
}

}  // namespace

bool MatchNode::Match(const Value& doc, std::optional<size_t>* pos) const {
  switch (kind) {
    case Kind::kTrue:
      return true;
    case Kind::kFalse:
      return false;
    case Kind::kAnd:
      for (const auto& c : children) {
        if (!c.Match(doc, pos)) return false;
      }
      return true;
    case Kind::kOr:
      for (const auto& c : children) {
        if (c.Match(doc, pos)) return true;
      }
      return false;
    case Kind::kNor:
      for (const auto& c : children) {
        if (c.Match(doc, nullptr)) return false;
      }
      return true;
    case Kind::kExpr: {
      auto v = Evaluate(expr, doc, ExprContext{now_ms});
      if (!v) throw MatchError{v.error()};
      return v->Truthy();
    }
    case Kind::kField: {
      std::vector<Leaf> leaves;
      Collect(doc, path, 0, -1, leaves);
      for (const auto& p : preds) {
        if (!EvalPred(p, leaves, pos)) return false;
      }
      return true;
    }
  }
  return false;
}

Matcher::Matcher() = default;
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

Res<Matcher> Matcher::Compile(const Value& filter) {
  if (!filter.IsDoc()) return Err(kTypeMismatch, "filter must be an object");
  auto node = CompileFilter(filter);
  if (!node) return std::unexpected(node.error());
  Matcher m;
  m.root_ = std::make_unique<MatchNode>(std::move(*node));
  return m;
}

bool Matcher::Matches(const Value& doc, std::optional<size_t>* positional) const {
  return root_ ? root_->Match(doc, positional) : true;
}

bool RegexSearch(const re2::RE2& re, const std::string& subject) {
  return re2::RE2::PartialMatch(subject, re);
}

Res<std::shared_ptr<const re2::RE2>> CompileRegex(const std::string& pattern,
                                                  const std::string& options) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  std::string prefix;
  for (char c : options) {
    switch (c) {
      case 'i':
        opts.set_case_sensitive(false);
        break;
      case 'm':
        prefix = "(?m)";
        break;
      case 's':
        opts.set_dot_nl(true);
        break;
      case 'x':
      case 'u':
        break;
      default:
        return Err(51108, std::string("invalid flag in regex options: ") + c);
    }
  }
  if (pattern.size() > kMaxRegexPattern) return Err(51091, "Regular expression is too long");
  if (pattern.find('\0') != std::string::npos) {
    return Err(51109, "Regular expression cannot contain an embedded null byte");
  }
  auto re = std::make_shared<const re2::RE2>(prefix + pattern, opts);
  if (!re->ok()) return Err(51091, "Regular expression is invalid: " + re->error());
  return re;
}

}  // namespace devdb
