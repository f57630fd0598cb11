// Whether a YAML document names every key of a record's field table, and only those: for the
// tests of annotated example files, which must show every key and no misspelt one.
//
//   auto keys = testsupport::CompareYamlKeys<config::Config>(YAML::LoadFile(path));
//   EXPECT_THAT(keys.missing, IsEmpty());   // "settings.https.cert", "crm_info[].name", ...
//   EXPECT_THAT(keys.unknown, IsEmpty());
//
// Embedded records count as their own keys. The entries of a list of records (or the values of
// a map of records, shown as "*") together must name every key, so an example may show one
// variant per entry; the list must not be empty.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "lib/platform/record/fields.h"

namespace testsupport {

struct YamlKeys {
  std::vector<std::string> missing;  // keys of the table the document leaves out
  std::vector<std::string> unknown;  // keys of the document the table does not have
};

namespace record_keys_detail {

namespace rec = platform::record;

inline std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

template <rec::Record T>
void Record(const YAML::Node& node, const std::string& path, YamlKeys& out);
template <class M>
void Member(const YAML::Node& node, const std::string& path, YamlKeys& out);

// The entries of a list or map: a key is missing when every entry leaves it out.
template <class V, class Range>
void Entries(const Range& entries, const std::string& path, YamlKeys& out) {
  std::vector<YamlKeys> each;
  for (const YAML::Node& e : entries) {
    each.emplace_back();
    Member<V>(e, path, each.back());
  }
  if (each.empty()) {
    out.missing.push_back(path);
    return;
  }
  for (const std::string& m : each.front().missing) {
    bool everywhere = true;
    for (const YamlKeys& k : each) {
      everywhere =
          everywhere && std::find(k.missing.begin(), k.missing.end(), m) != k.missing.end();
    }
    if (everywhere) out.missing.push_back(m);
  }
  for (const YamlKeys& k : each)
    out.unknown.insert(out.unknown.end(), k.unknown.begin(), k.unknown.end());
}

template <class M>
void Member(const YAML::Node& node, const std::string& path, YamlKeys& out) {
  if constexpr (rec::IsOptional<M>::value) {
    Member<typename M::value_type>(node, path, out);
  } else if constexpr (rec::IsMapType<M>::value) {
    using V = typename M::mapped_type;
    if constexpr (rec::Record<V>) {
      std::vector<YAML::Node> values;
      if (node.IsMap())
        for (const auto& kv : node) values.push_back(kv.second);
      Entries<V>(values, path + ".*", out);
    }
  } else if constexpr (rec::IsVector<M>::value || rec::IsList<M>::value) {
    using V = typename M::value_type;
    if constexpr (rec::Record<V>) {
      std::vector<YAML::Node> values;
      if (node.IsSequence())
        for (const auto& e : node) values.push_back(e);
      Entries<V>(values, path + "[]", out);
    }
  } else if constexpr (rec::Record<M>) {
    Record<M>(node, path, out);
  }
}

template <rec::Record T>
void Fields(const YAML::Node& node, const std::string& path, YamlKeys& out,
            std::set<std::string>& known) {
  rec::ForEachField<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if (d.flags & rec::kNoYaml) return true;
    if constexpr (rec::IsFieldDef<D>::value) {
      const std::string key(d.Key(rec::Format::kYaml));
      known.insert(key);
      const YAML::Node child = node[key];
      if (!child.IsDefined()) {
        out.missing.push_back(Join(path, key));
      } else {
        Member<typename D::Member>(child, Join(path, key), out);
      }
    } else {
      Fields<typename D::Member>(node, path, out, known);
    }
    return true;
  });
}

template <rec::Record T>
void Record(const YAML::Node& node, const std::string& path, YamlKeys& out) {
  if (!node.IsMap()) {
    out.missing.push_back(path + " (not a map)");
    return;
  }
  std::set<std::string> known;
  Fields<T>(node, path, out, known);
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    if (!known.count(key)) out.unknown.push_back(Join(path, key));
  }
}

}  // namespace record_keys_detail

template <platform::record::Record T>
YamlKeys CompareYamlKeys(const YAML::Node& document) {
  YamlKeys out;
  record_keys_detail::Record<T>(document, "", out);
  return out;
}

}  // namespace testsupport
