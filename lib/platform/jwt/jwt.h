// JSON Web Tokens in compact JWS form, signed with HMAC (HS256, HS384, HS512).
//
// Verify checks the structure and the signature only; the time claims are checked by
// ValidateTimeClaims with the caller's clock, so the clock stays injectable. Nothing here
// throws: malformed tokens of any shape come back as Error values (kind kInvalidInput).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "lib/platform/base/result.h"

namespace platform::jwt {

enum class Algorithm { kHS256, kHS384, kHS512 };

inline constexpr Algorithm kAllHmac[] = {Algorithm::kHS256, Algorithm::kHS384, Algorithm::kHS512};
inline constexpr Algorithm kOnlyHS256[] = {Algorithm::kHS256};

std::string_view AlgorithmName(Algorithm alg);  // "HS256", ...
// Exact names only; "none", "RS256" and the like give nullopt.
std::optional<Algorithm> ParseAlgorithm(std::string_view name);

// header {"alg":"<alg>","typ":"JWT"}, then the claims as compact JSON, then the MAC of
// both under the key bytes. Fails on an empty key ("HMAC key is empty") and on claims holding
// NaN or infinity ("claims hold a number that is not finite").
Result<std::string> Sign(const boost::json::object& claims, std::string_view key,
                         Algorithm alg = Algorithm::kHS256);

// The claims of a well-formed token whose header names an algorithm of `allowed` and whose
// signature matches under `key`. Errors, in the order they are checked:
//   "token is malformed: <what>"  (segments, Base64url, header JSON or alg, payload JSON)
//   "unexpected signing method"   (alg outside `allowed`, "none" included)
//   "HMAC key is empty"
//   "signature is invalid"
Result<boost::json::object> Verify(std::string_view token, std::string_view key,
                                   std::span<const Algorithm> allowed);

// The claims of a well-formed RS256 token (RSASSA-PKCS1-v1_5 with SHA-256) whose signature
// verifies under the PEM public key ("-----BEGIN PUBLIC KEY-----", an RSA key). Only "RS256" is
// accepted as alg ("unexpected signing method" otherwise, "none" included); the other errors
// as Verify, and "RSA public key is invalid" for a key that does not load.
Result<boost::json::object> VerifyRS256(std::string_view token, std::string_view public_key_pem);
// Whether the text loads as a PEM RSA public key ("RSA public key is invalid").
Result<void> CheckRsaPublicKey(std::string_view public_key_pem);

// The registered time claims, each checked only when present (no leeway): "exp" must be a
// number later than `now` ("token is expired"), "nbf" a number not later than `now`
// ("token is not valid yet"). A present claim that is not a number (null included) fails
// with "exp claim is not a number" / "nbf claim is not a number".
Result<void> ValidateTimeClaims(const boost::json::object& claims,
                                std::chrono::system_clock::time_point now);

}  // namespace platform::jwt
