// The JSON records the CRM link exchanges: what it sends (registration, authentication), what
// the CRM answers (contacts, searches, subscription pages and details) and the event bodies
// the CRM posts. Only the members the link uses are declared; unknown keys are ignored, a null
// leaves a member empty and a member of another JSON type fails the decoding. The members the
// CRM declares for a contact and the two event bodies that the link does not read are checked
// for their JSON type too (records.cpp), so a body the CRM would not send is refused whole.
//
// DecodeContactEvent, DecodeServiceEvent and DecodeContact are the parsers of the event bodies
// and the contact read (fuzzed in tests/fuzz/crm_inputs); the other replies go through
// platform::record::FromJson directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace crm {

namespace rec = platform::record;
using platform::Result;

// ---- Outgoing

struct Identification {
  std::string provider = "EMAIL";
  std::string email;
  std::string password;
  static constexpr auto kFields = rec::Fields(rec::Field(&Identification::provider, "provider"),
                                              rec::Field(&Identification::email, "email"),
                                              rec::Field(&Identification::password, "password"));
};
struct Phone {
  std::string country_code;
  std::string number;
  static constexpr auto kFields = rec::Fields(rec::Field(&Phone::country_code, "country_code"),
                                              rec::Field(&Phone::number, "number"));
};
struct registerRequest {
  std::string first_name;
  std::string last_name;
  Identification identification;
  bool accept_terms = true;
  std::optional<Phone> phone;  // left out when there is no phone
  static constexpr auto kFields =
      rec::Fields(rec::Field(&registerRequest::first_name, "first_name"),
                  rec::Field(&registerRequest::last_name, "last_name"),
                  rec::Field(&registerRequest::identification, "identification"),
                  rec::Field(&registerRequest::accept_terms, "accept_terms_&_conditions"),
                  rec::Field(&registerRequest::phone, "phone", rec::kOmitEmpty));
};
struct authRequest {
  std::string provider = "EMAIL";
  std::string username;
  std::string password;
  static constexpr auto kFields = rec::Fields(rec::Field(&authRequest::provider, "provider"),
                                              rec::Field(&authRequest::username, "username"),
                                              rec::Field(&authRequest::password, "password"));
};

// ---- CRM replies

struct IdOnly {
  std::string id;
  static constexpr auto kFields = rec::Fields(rec::Field(&IdOnly::id, "id"));
};
struct registerResponse {
  IdOnly contact;
  static constexpr auto kFields = rec::Fields(rec::Field(&registerResponse::contact, "contact"));
};
struct searchResponse {
  std::vector<IdOnly> content;
  static constexpr auto kFields = rec::Fields(rec::Field(&searchResponse::content, "content"));
};
struct GetContact {
  std::string id;
  std::string email_address;
  static constexpr auto kFields = rec::Fields(rec::Field(&GetContact::id, "id"),
                                              rec::Field(&GetContact::email_address,
                                                         "email_address"));
};

struct ContactRef {
  std::string id;
  std::string name;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ContactRef::id, "id"), rec::Field(&ContactRef::name, "name"));
};
struct SubscriptionItem {
  std::string id;
  ContactRef contact;
  std::string state;
  static constexpr auto kFields = rec::Fields(rec::Field(&SubscriptionItem::id, "id"),
                                              rec::Field(&SubscriptionItem::contact, "contact"),
                                              rec::Field(&SubscriptionItem::state, "state"));
};
struct Paging {
  std::int64_t page = 0;
  std::int64_t size = 0;
  std::int64_t total = 0;
  bool has_more = false;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Paging::page, "page"), rec::Field(&Paging::size, "size"),
                  rec::Field(&Paging::total, "total"), rec::Field(&Paging::has_more, "has_more"));
};
struct SubscriptionsResponse {
  std::vector<SubscriptionItem> content;
  Paging paging;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SubscriptionsResponse::content, "content"),
                  rec::Field(&SubscriptionsResponse::paging, "paging"));
};
struct BillingInfo {
  std::int64_t next_billing_date = 0;  // seconds since the Unix epoch
  static constexpr auto kFields =
      rec::Fields(rec::Field(&BillingInfo::next_billing_date, "next_billing_date"));
};
struct SubscriptionDetail {
  std::string id;
  ContactRef contact;
  std::string state;
  std::optional<BillingInfo> billing_info;  // may be absent or null
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SubscriptionDetail::id, "id"),
                  rec::Field(&SubscriptionDetail::contact, "contact"),
                  rec::Field(&SubscriptionDetail::state, "state"),
                  rec::Field(&SubscriptionDetail::billing_info, "billing_info", rec::kOmitEmpty));
};

// ---- Event bodies

struct Demographics {
  std::string first_name;
  std::string last_name;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Demographics::first_name, "first_name"),
                  rec::Field(&Demographics::last_name, "last_name"));
};
struct Location {
  std::string country;
  static constexpr auto kFields = rec::Fields(rec::Field(&Location::country, "country"));
};
struct Profile {
  std::string preferred_language;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Profile::preferred_language, "preferred_language"));
};
struct ContactData {
  std::string email;
  std::string old_email_address;
  std::int64_t email_is_verified = 0;  // 1: verified
  Demographics demographics;
  Location location;
  Profile profile;
  std::string phone;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ContactData::email, "email"),
                  rec::Field(&ContactData::old_email_address, "old_email_address"),
                  rec::Field(&ContactData::email_is_verified, "email_is_verified"),
                  rec::Field(&ContactData::demographics, "demographics"),
                  rec::Field(&ContactData::location, "location"),
                  rec::Field(&ContactData::profile, "profile"),
                  rec::Field(&ContactData::phone, "phone"));
};
struct WebhookContact {
  std::int64_t created_date = 0;
  ContactData data;
  std::string entity;
  std::string entity_id;
  std::string id;
  std::string url;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&WebhookContact::created_date, "created_date"),
      rec::Field(&WebhookContact::data, "data"), rec::Field(&WebhookContact::entity, "entity"),
      rec::Field(&WebhookContact::entity_id, "entity_id"), rec::Field(&WebhookContact::id, "id"),
      rec::Field(&WebhookContact::url, "url"));
};

struct Product {
  std::string sku;
  static constexpr auto kFields = rec::Fields(rec::Field(&Product::sku, "sku"));
};
struct Service {
  Product product;
  static constexpr auto kFields = rec::Fields(rec::Field(&Service::product, "product"));
};
struct SubscriptionData {
  std::string contact_id;
  std::int64_t next_billing_date = 0;  // seconds since the Unix epoch; 0 or less: none
  std::vector<Service> services;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SubscriptionData::contact_id, "contact_id"),
                  rec::Field(&SubscriptionData::next_billing_date, "next_billing_date"),
                  rec::Field(&SubscriptionData::services, "services"));
};
struct WebhookSubscription {
  std::int64_t created_date = 0;
  SubscriptionData data;
  std::string entity;
  std::string entity_id;
  std::string id;
  std::string url;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&WebhookSubscription::created_date, "created_date"),
      rec::Field(&WebhookSubscription::data, "data"),
      rec::Field(&WebhookSubscription::entity, "entity"),
      rec::Field(&WebhookSubscription::entity_id, "entity_id"),
      rec::Field(&WebhookSubscription::id, "id"), rec::Field(&WebhookSubscription::url, "url"));
};

// The SKU's entry of the table, ids lower-cased.
struct SubscriptionPackages {
  std::vector<std::string> ids;
  std::int64_t devices = 0;
  bool set_base_limit = false;
};

// The largest billing date taken, seconds: the end of year 9999, so that milliseconds never
// overflow and every date is a valid BSON date-time.
inline constexpr std::int64_t kMaxBillingDate = 253'402'300'799;

Result<WebhookContact> DecodeContactEvent(std::string_view body);
Result<GetContact> DecodeContact(std::string_view body);
// Also refuses a next_billing_date past kMaxBillingDate.
Result<WebhookSubscription> DecodeServiceEvent(std::string_view body);

}  // namespace crm
