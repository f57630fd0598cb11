// Hand-written JSON (Boost.JSON) and BSON (libbson) code for the stored subscriber: what the
// record codec is measured against. It writes exactly what the codec writes (keys, order, types,
// omitted and null members), so the benchmarks can check both sides did the same work.
#pragma once

#include <string_view>

#include <bson/bson.h>
#include <boost/json/object.hpp>

#include "lib/brivkit_models/subscriber.h"

namespace codec_bench {

// Builds the JSON value; serialise it for the text.
boost::json::object SubscriberJson(const brivkit_models::DBSubscriber& s);
// Parses and picks the members: a missing or null member keeps the value, a wrong type fails.
bool SubscriberFromJson(std::string_view text, brivkit_models::DBSubscriber& s);

// Appends the members in stored order.
void SubscriberToBson(const brivkit_models::DBSubscriber& s, bson_t* b);
// One walk over each document.
void SubscriberFromBson(const bson_t* b, brivkit_models::DBSubscriber& s);

}  // namespace codec_bench
