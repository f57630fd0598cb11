// The data of the checkout and result pages, escaped by where the templates put each value.
//
// Every value is there twice: under its own name for HTML text and quoted attributes
// ({{BrandName}}: the template engine HTML-escapes it), and under the name with "JS" appended,
// already escaped as the body of a JavaScript string literal, for the pages' scripts to read
// ("{{{PlanIDJS}}}" inside double quotes, inserted raw). Links a page puts into an href come under
// the name with "Href" appended: the value when it is an http(s) URL, "#" otherwise, so a brand
// cannot make a "javascript:" link. Prices are plain decimal texts ("9.99"), never a JSON
// number's exponent form.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "src/app/common/reply.h"

namespace commerce {

// The text as the body of a JS string literal in an HTML script element: backslash, both quotes,
// "<", ">", "&", control characters, U+2028 and U+2029 as \uXXXX escapes; other characters
// (valid UTF-8 or not) as they are.
std::string JsStringEscape(std::string_view text);

using common::SafeHref;

// "%.2f".
std::string PlainPrice(double amount);

class PageData {
 public:
  // Adds name (HTML-escaped by the template) and nameJS (JS-string escaped).
  PageData& Text(std::string_view name, std::string_view value);
  // Text, plus nameHref (SafeHref).
  PageData& Link(std::string_view name, std::string_view value);
  const boost::json::object& object() const { return data_; }

 private:
  boost::json::object data_;
};

// BrandName and Landing (with its Href): the data of every result page.
PageData BrandPage(std::string_view brand_name, std::string_view landing);

}  // namespace commerce
