// The MongoDB layer speaks the shared BSON layer's types (lib/platform/bson/bson.h); these
// names let its code and its callers say mongo::Document, mongo::View and so on.
#pragma once

#include "lib/platform/bson/bson.h"

namespace platform::mongo {

using bson::Binary;
using bson::BsonRef;
using bson::Builder;
using bson::DateTime;
using bson::Document;
using bson::Element;
using bson::FromBsonOid;
using bson::ToBsonOid;
using bson::Type;
using bson::TypeName;
using bson::Value;
using bson::View;

}  // namespace platform::mongo
