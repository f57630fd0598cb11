// MongoDB's error shape: a numeric code, its name and a message, plus the extra keys some
// errors carry (keyPattern and keyValue of a duplicate key).
#pragma once

#include <expected>
#include <string>

#include "tools/devdb/value.h"

namespace devdb {

// The codes devdb answers with, as MongoDB numbers them.
enum Code : int {
  kInternalError = 1,
  kBadValue = 2,
  kNoSuchKey = 4,
  kFailedToParse = 9,
  kUnauthorized = 13,
  kTypeMismatch = 14,
  kOverflow = 15,
  kInvalidLength = 16,
  kIllegalOperation = 20,
  kInvalidBSON = 22,
  kNamespaceNotFound = 26,
  kIndexNotFound = 27,
  kPathNotViable = 28,
  kConflictingUpdateOperators = 40,
  kCursorNotFound = 43,
  kNamespaceExists = 48,
  kDollarPrefixedFieldName = 52,
  kInvalidIdField = 53,
  kCommandNotFound = 59,
  kImmutableField = 66,
  kCannotCreateIndex = 67,
  kInvalidOptions = 72,
  kInvalidNamespace = 73,
  kIndexOptionsConflict = 85,
  kIndexKeySpecsConflict = 86,
  kNotImplemented = 238,
  kDuplicateKey = 11000,
  kBSONObjectTooLarge = 10334,
};

std::string CodeName(int code);

struct MongoError {
  int code = kInternalError;
  std::string message;
  Value extra = Value::Document();  // appended to the error reply / write error
};

// MongoDB's refusals of documents nested past kMaxStorageDepth (writes) and kMaxNestingDepth
// (pipeline results).
MongoError StorageDepthError();
MongoError ResultDepthError();

template <class T>
using Res = std::expected<T, MongoError>;

inline std::unexpected<MongoError> Err(int code, std::string message) {
  return std::unexpected<MongoError>(MongoError{code, std::move(message), Value::Document()});
}

}  // namespace devdb
