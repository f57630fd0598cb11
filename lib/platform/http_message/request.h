// The request as handler code sees it: no transport types leak out of the server.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/platform/http_message/headers.h"
#include "lib/platform/http_message/query.h"

namespace platform::http {

// Typed per-request values put there by middleware (the signed-in subscriber, the device...).
class Context {
 public:
  template <class T>
  void Set(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* Get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // request target as received ("/a/b?x=1")
  std::string path;       // decoded path, without the query
  std::string raw_query;  // the part after '?', undecoded
  Headers headers;
  std::string host;         // the Host header exactly as received
  std::string remote_addr;  // peer as "host:port", IPv6 hosts in brackets
  bool tls = false;
  std::string body;
  std::map<std::string, std::string> path_params;  // filled by the router
  Context context;

  // Routing state. A mount hands its sub-router (or handler) the part of the path below the
  // mount point: route_path is that part decoded ("/" at the mount point itself), and
  // raw_route_path the same part as received. Both are empty until a router has seen the request.
  std::string route_path;
  std::string raw_route_path;

  std::string PathParam(std::string_view name) const {
    auto it = path_params.find(std::string(name));
    return it == path_params.end() ? std::string() : it->second;
  }

  // Query parameters of raw_query, decoded (form encoding: "+" is a space).
  QueryValues Query() const { return ParseQuery(raw_query); }
  // First value of a query parameter, "" when absent.
  std::string QueryParam(std::string_view name) const { return ParseQuery(raw_query).Get(name); }
};

}  // namespace platform::http
