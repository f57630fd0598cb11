/*
 * Checks ParseMultipart by handing it hand-built requests and comparing the parts or the error
 * text it returns. Multipart fills a Request with just a Content-Type header and a body, so no
 * socket takes part. One test covers a body that splits into two parts; the other runs a table of
 * bodies that must be refused, each with its exact message.
 */
#include "tests/support/http_test_server/http_test_server.h"

#include <gtest/gtest.h>

namespace http_test_server {
namespace {

Request Multipart(std::string content_type, std::string body) {
  Request r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(ParseMultipart, SplitsPartsWithTheirNamesAndTypes) {
  // The boundary is quoted in the header and a preamble stands before the first delimiter. The
  // second part's data holds "--XyZnot" at the start of a line: it begins like a delimiter but
  // goes on with other letters, so it must stay data.
  auto parts = ParseMultipart(Multipart("multipart/form-data; boundary=\"XyZ\"",
                                        "preamble\r\n--XyZ\r\n"
                                        "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
                                        "one\r\n--XyZ\r\n"
                                        "Content-Disposition: form-data; name=\"file\"; "
                                        "filename=\"x.bin\"\r\n"
                                        "Content-Type: application/octet-stream\r\n\r\n"
                                        "\r\n--XyZnot\r\n\r\n--XyZ--\r\n"));
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "a");
  EXPECT_EQ((*parts)[0].filename, std::nullopt);
  EXPECT_EQ((*parts)[0].data, "one");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "x.bin");
  EXPECT_EQ((*parts)[1].content_type, "application/octet-stream");
  // Twelve bytes are left: the line break before "--XyZ--" belongs to the delimiter, the one after
  // "--XyZnot" to the data.
  EXPECT_EQ((*parts)[1].data, "\r\n--XyZnot\r\n");
}

TEST(ParseMultipart, RefusesMalformedBodies) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"application/json", "{}", "multipart: Content-Type is \"application/json\""},
      {"multipart/form-data", "", "multipart: no boundary"},
      {"multipart/form-data; boundary=b", "nothing", "multipart: boundary not found"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\n",
       "multipart: part headers not terminated"},
      {"multipart/form-data; boundary=b", "--b\r\nno colon\r\n\r\nx\r\n--b--",
       "multipart: malformed part header"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data\r\n\r\nx",
       "multipart: part not terminated"},
      {"multipart/form-data; boundary=b", "--bX", "multipart: malformed delimiter line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto parts = ParseMultipart(Multipart(c.content_type, c.body));
    // An accepted body ends the test here, since a success has no error to read below.
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message(), c.error);
  }
}

}  // namespace
}  // namespace http_test_server
