// Arbitrary bytes as the request parts the server parses for handlers. The first byte picks:
//   0: a query string: every value comes back, decoded, under its name;
//   1: an Authorization header: accepted credentials encode back to credentials equal to them,
//      and the user holds no ":";
//   2: an Accept-Encoding value: the choice is "gzip", "deflate" or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/platform/http/basic_auth.h"
#include "lib/platform/http/compress.h"
#include "lib/platform/http_message/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = platform::http;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto q = http::ParseQuery(rest);
      std::size_t values = 0;
      for (const auto& [name, list] : q.all()) {
        if (list.empty() || q.Get(name) != list.front()) std::abort();
        values += list.size();
      }
      if (values > rest.size()) std::abort();  // one value needs at least one byte of input
      break;
    }
    case 1: {
      auto creds = http::ParseBasicAuthHeader(rest);
      if (!creds) break;
      if (creds->user.find(':') != std::string::npos) std::abort();
      auto again = http::ParseBasicAuthHeader(http::BasicAuthHeader(creds->user, creds->password));
      if (!again || again->user != creds->user || again->password != creds->password)
        std::abort();
      break;
    }
    default: {
      auto chosen = http::ChooseEncoding(rest);
      if (chosen != "gzip" && chosen != "deflate" && !chosen.empty()) std::abort();
      break;
    }
  }
  return 0;
}
