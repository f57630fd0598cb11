/*
 * Converts values between Boost.JSON and BSON, one element at a time, recursing into arrays and
 * objects in both directions. A failure at any depth stops the whole conversion and passes its
 * message up through err. The two directions are not exact inverses: object ids and dates are read
 * as JSON strings, and the writer stores strings as plain UTF-8.
 */
#include "lib/platform/record/bson.h"

namespace platform::record {

namespace detail {

// Appends v to doc under key, passing the key's length so it need not be zero-terminated. After a
// false return doc may be partly written, with a nested child still open, so it should be dropped
// rather than appended to.
bool WriteBsonJson(bson_t* doc, std::string_view key, const boost::json::value& v,
                   std::string& err) {
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  bool ok = true;
  switch (v.kind()) {
    case boost::json::kind::null:
      ok = bson_append_null(doc, k, kl);
      break;
    case boost::json::kind::bool_:
      ok = bson_append_bool(doc, k, kl, v.get_bool());
      break;
    case boost::json::kind::int64:
      ok = bson_append_int64(doc, k, kl, v.get_int64());
      break;
    case boost::json::kind::uint64:
      // BSON's plain integers are signed, so 9223372036854775807 is stored and 9223372036854775808
      // is refused instead of wrapping to a negative number.
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return BsonFail(err, std::to_string(v.get_uint64()) + " overflows int64");
      ok = bson_append_int64(doc, k, kl, static_cast<std::int64_t>(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      ok = bson_append_double(doc, k, kl, v.get_double());
      break;
    case boost::json::kind::string:
      ok = bson_append_utf8(doc, k, kl, v.get_string().data(),
                            static_cast<int>(v.get_string().size()));
      break;
    case boost::json::kind::array: {
      bson_t child;
      // The child writes into doc's own buffer, so doc must not be appended to until the matching
      // end call.
      if (!bson_append_array_begin(doc, k, kl, &child)) return BsonFail(err, "document too large");
      std::uint32_t i = 0;
      for (const auto& e : v.get_array()) {
        char buf[16];
        const char* ik;
        // BSON arrays are documents keyed "0", "1", "2" and so on. The key is read through ik
        // because libbson may point it at a static string and leave buf unused.
        const size_t n = bson_uint32_to_string(i++, &ik, buf, sizeof buf);
        if (!WriteBsonJson(&child, std::string_view(ik, n), e, err)) return false;
      }
      ok = bson_append_array_end(doc, &child);
      break;
    }
    case boost::json::kind::object: {
      bson_t child;
      if (!bson_append_document_begin(doc, k, kl, &child))
        return BsonFail(err, "document too large");
      for (const auto& kv : v.get_object())
        if (!WriteBsonJson(&child, kv.key(), kv.value(), err)) return false;
      ok = bson_append_document_end(doc, &child);
      break;
    }
  }
  return ok || BsonFail(err, "document too large");
}

// The iterator must already stand on an element. out is assigned only on success, so a failed call
// leaves it as it was.
bool ReadBsonJson(const bson_iter_t* it, boost::json::value& out, std::string& err) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = nullptr;
      return true;
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(it);
      return true;
    case BSON_TYPE_INT32:
      // Widened so both integer widths give the same JSON kind; a 32-bit 7 written back becomes a
      // 64-bit 7.
      out = static_cast<std::int64_t>(bson_iter_int32(it));
      return true;
    case BSON_TYPE_INT64:
      out = bson_iter_int64(it);
      return true;
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(it);
      return true;
    case BSON_TYPE_UTF8: {
      std::uint32_t len;
      const char* s = bson_iter_utf8(it, &len);
      // Built from the stored length, so a zero byte inside the text does not cut it short.
      out = boost::json::string(s, len);
      return true;
    }
    case BSON_TYPE_OID: {
      ObjectId::Bytes b;
      std::memcpy(b.data(), bson_iter_oid(it)->bytes, 12);
      out = boost::json::string(ObjectId(b).Hex());
      return true;
    }
    case BSON_TYPE_DATE_TIME: {
      auto text = DateTime::FromUnixMillis(bson_iter_date_time(it)).Rfc3339();
      // A date that cannot be put as text fails the conversion with the formatter's own message.
      if (!text) return BsonFail(err, text.error().message());
      out = boost::json::string(*text);
      return true;
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return BsonFail(err, "corrupt array");
      boost::json::array arr;
      while (bson_iter_next(&child)) {
        boost::json::value e;
        if (!ReadBsonJson(&child, e, err)) return false;
        arr.push_back(std::move(e));
      }
      out = std::move(arr);
      return true;
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return BsonFail(err, "corrupt document");
      boost::json::object obj;
      while (bson_iter_next(&child)) {
        boost::json::value e;
        if (!ReadBsonJson(&child, e, err)) return false;
        // A repeated key overwrites the earlier value: a = 1 followed by a = 2 yields only a = 2.
        obj[std::string_view(bson_iter_key(&child), bson_iter_key_len(&child))] = std::move(e);
      }
      out = std::move(obj);
      return true;
    }
    default:
      // Types without a case above, such as binary or Decimal128, are an error, so no field is
      // silently lost.
      return BsonFail(
          err, "cannot convert " + std::string(BsonTypeName(bson_iter_type(it))) + " to JSON");
  }
}

}  // namespace detail
}  // namespace platform::record
