// Self-signed certificates for loopback TLS test peers: a fresh key and certificate per server,
// and the certificate written to a temporary file that clients name as their CA file.
#pragma once

#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace tls_cert {

struct Material {
  std::string cert_pem;
  std::string key_pem;
};

// A CA certificate for `host` (an IP address goes into the subject alternative name as "IP:",
// anything else as "DNS:"), valid from an hour ago for 30 days, with its P-256 key.
platform::Result<Material> MakeSelfSigned(const std::string& host);

// Writes `content` to a new file "<stem>XXXXXX" in the temporary folder and returns its path;
// the caller removes it.
platform::Result<std::string> WriteTempFile(const std::string& content, std::string_view stem);

}  // namespace tls_cert
