/*
 * Decodes the CRM's JSON bodies into records and refuses a body in which a declared member outside
 * the record has the wrong JSON type. Each public decoder passes its body and one path table to
 * DecodeDeclared, which fills the record through rec::FromJson, parses the same text again into a
 * tree and runs Check on it for each table row. Check walks the path recursively and leaves the
 * final comparison to HasType. A mismatch discards the record already decoded, so a caller gets
 * either a complete record or an error. The tables are constants, and no state is kept between
 * calls.
 */
#include "src/app/handler/crm/records.h"

#include <span>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "lib/platform/record/json.h"

namespace crm {

namespace {

namespace json = boost::json;

// The JSON type of a member the CRM declares but the link does not read: a present, non-null
// value of another type fails the decoding, as a read member of the wrong type does.
enum class J { kText, kInt, kNumber, kBool, kObject, kList };
// One row of a table. The path views string literals, so rows can be constexpr and own nothing.
// '.' and '[' are separators with no way to escape them, so a key containing either cannot be
// named.
struct Member {
  std::string_view path;  // "data.created_by.id"; "[]" steps into every element of a list
  J type;
};

// Compares the kind the parser gave the value and converts nothing: the text "1" is not a kInt,
// and neither is true.
bool HasType(const json::value& v, J type) {
  switch (type) {
    case J::kText:
      return v.is_string();
    case J::kInt:
      // Boost.JSON stores an integer as int64 when it fits and as uint64 when it is larger, so
      // both kinds count. A number written with a fraction or exponent, such as 5.0, becomes a
      // double and fails here.
      return v.is_int64() || v.is_uint64();
    case J::kNumber:
      // Takes integers as well as doubles, so both 12 and 12.5 pass.
      return v.is_number();
    case J::kBool:
      return v.is_bool();
    case J::kObject:
      return v.is_object();
    case J::kList:
      return v.is_array();
  }
  // Each enumerator returns above; this gives a result for a J outside the enumeration.
  return false;
}

// Whether every value on the path below `v` has the type (absent and null values pass).
bool Check(const json::value& v, std::string_view path, J type) {
  // Comes before every other test, so a null passes at any depth: with "data.created_by.id", a
  // null created_by ends the walk with success. Placed after the type tests, it would turn each
  // null into a refusal.
  if (v.is_null()) return true;
  // An empty path means the walk has arrived at the value the row describes.
  if (path.empty()) return HasType(v, type);
  if (path.starts_with("[]")) {
    // A "[]" step needs an array, so a row such as "data.devices[].product" also refuses a
    // `devices` that is an object or a text.
    if (!v.is_array()) return false;
    // Drops "[]" and a following dot. "[].product.id" loses three characters and becomes
    // "product.id"; a closing "[]" loses two and becomes empty, so the elements themselves are
    // tested. The size test keeps path[2] from being read past the end.
    path.remove_prefix(path.size() > 2 && path[2] == '.' ? 3 : 2);
    // The rest of the path is checked in each element, and one bad element fails the whole body.
    // An empty list passes.
    for (const auto& e : v.get_array())
      if (!Check(e, path, type)) return false;
    return true;
  }
  // Cuts off the next key at the first '.' or '['. For "services[].product.id" the key is
  // "services" and the rest "[].product.id"; for a last key such as "code" nothing is found, the
  // key is the whole path and the rest is empty.
  const std::size_t end = path.find_first_of(".[");
  const std::string_view key = path.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : path.substr(end);
  // Only a dot is removed. A '[' must stay, because the next call recognizes a list step by it.
  if (rest.starts_with('.')) rest.remove_prefix(1);
  // A key can be looked up only in an object, so a value of another type in the middle of a path
  // fails. If created_by is a text, the row "data.created_by.id" refuses it, and no row for
  // created_by itself is needed.
  if (!v.is_object()) return false;
  const json::value* member = v.get_object().if_contains(key);
  // An absent member passes, which makes every row optional: the tables restrict types and do not
  // demand presence.
  return member == nullptr || Check(*member, rest, type);
}

// Decodes T and then checks the rows of `declared` against the same body. The record is held back
// until every row has passed. The body is parsed twice, since the decoded T no longer holds the
// members it does not declare.
template <class T>
Result<T> DecodeDeclared(std::string_view body, std::span<const Member> declared) {
  auto decoded = rec::FromJson<T>(body);
  // The record's own decoding error is returned unchanged, and the table is not consulted.
  if (!decoded) return decoded;
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through `ec` and does not throw.
  const json::value v = json::parse(body, ec);
  // This test must come before the rows: after a failed parse `v` is null, and Check lets a null
  // pass for any path.
  if (ec) return platform::Fail("invalid JSON", platform::ErrorKind::kInvalidInput);
  // Stops at the first mismatch, so the error names one path, in table order, even if several
  // members are wrong. The message gives the path and not the value found there.
  for (const Member& m : declared) {
    if (!Check(v, m.path, m.type))
      return platform::Fail(fmt::format("{}: not of its declared JSON type", m.path),
                            platform::ErrorKind::kInvalidInput);
  }
  return decoded;
}

// Rows for the members WebhookContact does not read. Those it reads, such as data.email,
// data.phone or data.location.country, are absent because FromJson already checks their type. A
// member newly added to the record can leave this table, and one dropped from the record needs a
// row here to stay checked. Flags differ in type: email_opt_in must be true or false, while
// is_owner and test_mode must be integers.
constexpr Member kContactEvent[] = {
    {"data._id", J::kText}, {"data.business_id", J::kText}, {"data.business_name", J::kText},
    {"data.chain_request_id", J::kText}, {"data.company_profile.industry_name", J::kText},
    {"data.company_profile.industry_sectors", J::kList}, {"data.contact_id", J::kText},
    {"data.contact_registry", J::kText}, {"data.country_agreement", J::kText},
    {"data.created_by.id", J::kText}, {"data.created_by.name", J::kText},
    {"data.custom_fields", J::kObject}, {"data.demographics.date_of_birth", J::kInt},
    {"data.demographics.day_of_birth", J::kInt}, {"data.demographics.gender", J::kText},
    {"data.demographics.month_of_birth", J::kInt}, {"data.demographics.name_day", J::kInt},
    {"data.demographics.name_day_month", J::kInt}, {"data.email_opt_in", J::kBool},
    {"data.is_owner", J::kInt}, {"data.is_virtual_merchant", J::kBool},
    {"data.location.address_line1", J::kText}, {"data.location.address_line2", J::kText},
    {"data.location.city", J::kText}, {"data.location.postal_code", J::kText},
    {"data.location.province", J::kText}, {"data.login_mode", J::kText},
    {"data.main_organisation_id", J::kText}, {"data.main_organisation_name", J::kText},
    {"data.organisation_id", J::kText}, {"data.organisation_name", J::kText},
    {"data.phone_country_code", J::kText}, {"data.phone_is_verified", J::kInt},
    {"data.preferred_organisation.id", J::kText}, {"data.preferred_organisation.name", J::kText},
    {"data.preferred_organisation_rewards.id", J::kText},
    {"data.preferred_organisation_rewards.name", J::kText}, {"data.profile.category", J::kObject},
    {"data.profile.code", J::kText}, {"data.profile.id", J::kText},
    {"data.profile.name", J::kText}, {"data.profile.registration_date", J::kInt},
    {"data.profile.type", J::kText}, {"data.request_id", J::kText},
    {"data.rewards_tier.id", J::kText}, {"data.rewards_tier.name", J::kText},
    {"data.sales_model.id", J::kText}, {"data.sales_model.name", J::kText},
    {"data.sms_opt_in", J::kBool}, {"data.submited_by_user_id", J::kText},
    {"data.submited_by_user_name", J::kText}, {"data.submited_date", J::kInt},
    {"data.test_mode", J::kInt}, {"data.time_machine_mode", J::kInt},
    {"data.time_machine_mode_date", J::kInt}, {"data.type", J::kText},
    {"data.validation_required", J::kBool},
};

// Rows for the members WebhookSubscription does not read. The split differs from the contact
// event: data.location.country has a row here, since this record holds no location, while
// data.contact_id has none, since the record reads it. Under data.services[].product every listed
// member but sku has a row, sku being the one Product reads. Rows for a list and for its elements
// stand side by side where both types are declared, as with first_activation_services and
// first_activation_services[].
constexpr Member kServiceEvent[] = {
    {"data.action_executed_date", J::kInt},
    {"data.are_all_contact_services_not_effective", J::kBool},
    {"data.are_all_subscriptions_churned", J::kBool},
    {"data.are_all_subscriptions_inactive", J::kBool},
    {"data.are_services_added_as_draft", J::kBool}, {"data.business_id", J::kText},
    {"data.business_name", J::kText}, {"data.category.id", J::kText},
    {"data.category.name", J::kText}, {"data.chain_request_id", J::kText},
    {"data.change_to_subscription", J::kObject}, {"data.created_by.id", J::kText},
    {"data.created_by.name", J::kText}, {"data.devices", J::kList},
    {"data.devices[].product", J::kObject}, {"data.entity_organisation_id", J::kText},
    {"data.entity_organisation_name", J::kText}, {"data.financials.account", J::kObject},
    {"data.financials.wallet", J::kObject}, {"data.first_activation_services", J::kList},
    {"data.first_activation_services[]", J::kText},
    {"data.has_contact_effective_service", J::kBool},
    {"data.is_amend_subscription_action", J::kBool},
    {"data.is_cancel_subscription_action", J::kBool}, {"data.is_first_activation", J::kBool},
    {"data.is_first_active_subscription", J::kBool}, {"data.is_owner", J::kInt},
    {"data.is_reactivation", J::kBool}, {"data.is_reject_subscription_action", J::kBool},
    {"data.is_service_action", J::kBool}, {"data.is_service_first_activation", J::kBool},
    {"data.is_virtual_merchant", J::kBool}, {"data.location.address_line1", J::kText},
    {"data.location.address_line2", J::kText}, {"data.location.city", J::kText},
    {"data.location.country", J::kText}, {"data.location.postal_code", J::kText},
    {"data.location.province", J::kText}, {"data.login_mode", J::kText},
    {"data.main_organisation_id", J::kText}, {"data.main_organisation_name", J::kText},
    {"data.monthly_recurring_revenue_information.account_classification", J::kObject},
    {"data.monthly_recurring_revenue_information.contact_category", J::kObject},
    {"data.monthly_recurring_revenue_information.country_of_agreement", J::kText},
    {"data.monthly_recurring_revenue_information.currency", J::kText},
    {"data.monthly_recurring_revenue_information.number_of_restarted_subscriptions", J::kInt},
    {"data.monthly_recurring_revenue_information.restart_membership_mrr", J::kNumber},
    {"data.monthly_recurring_revenue_information.services", J::kList},
    {"data.monthly_recurring_revenue_information.services[]", J::kObject},
    {"data.monthly_recurring_revenue_information.validity_date", J::kInt},
    {"data.order.id", J::kText}, {"data.order.number", J::kText},
    {"data.organisation_id", J::kText}, {"data.organisation_name", J::kText},
    {"data.payment_method.brand", J::kText},
    {"data.payment_method.expiration_month_year", J::kText},
    {"data.payment_method.funding_type", J::kText}, {"data.payment_method.id", J::kText},
    {"data.payment_method.identifier", J::kText},
    {"data.payment_method.last_4_digits", J::kText},
    {"data.payment_method.payment_method_type", J::kText}, {"data.products", J::kList},
    {"data.products[].applied_discounts", J::kList}, {"data.products[].applied_taxes", J::kList},
    {"data.products[].categories", J::kList}, {"data.products[].device_ids", J::kList},
    {"data.products[].brand", J::kObject}, {"data.products[].bundle_product", J::kObject},
    {"data.products[].family", J::kObject}, {"data.products[].period", J::kObject},
    {"data.products[].product", J::kObject}, {"data.products[].type", J::kObject},
    {"data.provisioning.authorised", J::kList}, {"data.provisioning.deauthorised", J::kList},
    {"data.provisioning.deinitialised", J::kList}, {"data.provisioning.draft", J::kList},
    {"data.provisioning.initialised", J::kList},
    {"data.provisioning.subscription_action_id", J::kInt}, {"data.request_id", J::kText},
    {"data.resume_date", J::kInt}, {"data.services[].bundle_product", J::kObject},
    {"data.services[].contract_period", J::kObject}, {"data.services[].price_terms", J::kObject},
    {"data.services[].service_terms", J::kObject}, {"data.services[].subscription", J::kObject},
    {"data.services[].trial_period", J::kObject},
    {"data.services[].product.classification", J::kText},
    {"data.services[].product.composition", J::kText}, {"data.services[].product.id", J::kText},
    {"data.services[].product.name", J::kText}, {"data.services[].product.type.id", J::kText},
    {"data.services[].product.type.name", J::kText}, {"data.submited_by_user_id", J::kText},
    {"data.submited_by_user_name", J::kText}, {"data.submited_date", J::kInt},
    {"data.subscription.billing_day_of_month", J::kInt},
    {"data.subscription.billing_day_of_week", J::kText},
    {"data.subscription.billing_model", J::kText},
    {"data.subscription.billing_month_of_year", J::kText},
    {"data.subscription.billing_period", J::kText},
    {"data.subscription.billing_period_duration", J::kInt},
    {"data.subscription.billing_period_uot", J::kText}, {"data.subscription.code", J::kText},
    {"data.subscription.first_activation_date", J::kInt},
    {"data.subscription.funding_source", J::kText}, {"data.subscription.id", J::kText},
    {"data.subscription.next_billing_at", J::kInt}, {"data.subscription.state", J::kText},
    {"data.subscription_action_code", J::kText}, {"data.subscription_action_id", J::kText},
    {"data.subscription_action_scheduled_date", J::kInt},
    {"data.subscription_for_reset", J::kText}, {"data.subscription_restart", J::kBool},
    {"data.test_mode", J::kInt}, {"data.time_machine_mode", J::kInt},
    {"data.time_machine_mode_date", J::kInt}, {"data.type", J::kText},
    {"data.updated_services_in_trial", J::kList}, {"data.updated_services_in_trial[]", J::kText},
};

// Rows for a contact fetched by id. Paths start at the root, as this body has no "data" wrapper,
// and id and email_address are missing because GetContact reads them. Shapes differ from the
// contact event, so rows cannot be copied across: custom_fields is a list of key and value pairs
// here but an object there, and date_of_birth is an object with day, month and year here but a
// single integer there.
constexpr Member kContact[] = {
    {"code", J::kText}, {"type", J::kText}, {"person_name.full_name", J::kText},
    {"person_name.first_name", J::kText}, {"person_name.middle_name", J::kText},
    {"person_name.last_name", J::kText}, {"company_name", J::kText}, {"phone.id", J::kText},
    {"phone.country_code", J::kText}, {"phone.number", J::kText}, {"phone.type", J::kText},
    {"addresses", J::kList}, {"addresses[].id", J::kText}, {"addresses[].type", J::kText},
    {"addresses[].name", J::kText}, {"addresses[].is_primary", J::kBool},
    {"addresses[].address_line_1", J::kText}, {"addresses[].address_line_2", J::kText},
    {"addresses[].state_province_county", J::kText}, {"addresses[].town_city", J::kText},
    {"addresses[].postal_code", J::kText}, {"addresses[].country_code", J::kText},
    {"addresses[].lat", J::kNumber}, {"addresses[].lon", J::kNumber},
    {"addresses[].google_place_id", J::kText}, {"language_code", J::kText},
    {"loyalty_identifiers", J::kList}, {"loyalty_identifiers[].id", J::kText},
    {"loyalty_identifiers[].identifier", J::kText},
    {"marketing_preferences.sms_opt_out", J::kBool},
    {"marketing_preferences.email_opt_out", J::kBool}, {"category.id", J::kText},
    {"category.name", J::kText}, {"referral_code", J::kText},
    {"country_of_agreement", J::kText}, {"is_tax_exempt", J::kBool},
    {"demographics.gender", J::kText}, {"demographics.statutory_number", J::kText},
    {"demographics.country_of_residence", J::kText}, {"demographics.passport.number", J::kText},
    {"demographics.passport.issuing_country_code", J::kText},
    {"demographics.passport.expiration_date", J::kInt},
    {"demographics.id_details.number", J::kText},
    {"demographics.id_details.issuing_country_code", J::kText},
    {"demographics.id_details.expiration_date", J::kInt}, {"demographics.name_day.day", J::kInt},
    {"demographics.name_day.month", J::kInt}, {"demographics.date_of_birth.day", J::kInt},
    {"demographics.date_of_birth.month", J::kInt}, {"demographics.date_of_birth.year", J::kInt},
    {"company_profile.profile_year", J::kInt}, {"company_profile.annual_turnover", J::kInt},
    {"company_profile.established_on", J::kInt},
    {"company_profile.number_of_employees", J::kInt},
    {"company_profile.registration_number", J::kText},
    {"company_profile.registration_country", J::kText},
    {"company_profile.tax_reference_number", J::kText},
    {"company_profile.vat_registration_number", J::kText},
    {"company_profile.industry_id", J::kText}, {"company_profile.sub_industries", J::kList},
    {"company_profile.sub_industries[]", J::kText}, {"custom_fields", J::kList},
    {"custom_fields[].key", J::kText}, {"custom_fields[].value", J::kText},
    {"notes", J::kText}, {"interaction_status", J::kText}, {"total_spend", J::kNumber},
    {"currency_code", J::kText}, {"credentials", J::kList}, {"credentials[].name", J::kText},
    {"credentials[].value", J::kText}, {"credentials[].is_verified", J::kBool},
    {"wallet.id", J::kText}, {"wallet.code", J::kText},
    {"anonymisation.is_anonymised", J::kBool}, {"anonymisation.date", J::kInt},
    {"anonymisation.user.id", J::kText}, {"anonymisation.user.name", J::kText},
    {"anonymisation.user.username", J::kText}, {"sales_model.id", J::kText},
    {"sales_model.name", J::kText},
};

}  // namespace

// Checks shape only: an empty email or entity_id passes, and judging such values is left to the
// caller.
Result<WebhookContact> DecodeContactEvent(std::string_view body) {
  return DecodeDeclared<WebhookContact>(body, kContactEvent);
}

Result<WebhookSubscription> DecodeServiceEvent(std::string_view body) {
  // The type checks run first, so the range test below sees a date that has already been decoded
  // as an integer.
  auto event = DecodeDeclared<WebhookSubscription>(body, kServiceEvent);
  if (!event) return event;
  // 253402300799 is accepted and 253402300800 refused. There is no lower bound, as 0 or less
  // stands for no date. Only data.next_billing_date is limited; data.subscription.next_billing_at
  // is checked for its type alone.
  if (event->data.next_billing_date > kMaxBillingDate)
    return platform::Fail(fmt::format("next_billing_date {} is out of range",
                                      event->data.next_billing_date),
                          platform::ErrorKind::kInvalidInput);
  return event;
}

// Handler::getContactEmail treats a failure here like a contact that was not found and asks the
// next instance. One mistyped member, such as a text in addresses[].lat, is therefore enough to
// pass over that instance's answer.
Result<GetContact> DecodeContact(std::string_view body) {
  return DecodeDeclared<GetContact>(body, kContact);
}

}  // namespace crm
