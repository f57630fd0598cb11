#include "lib/platform/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>

namespace platform::tmpl {
namespace {

namespace json = boost::json;

std::string RenderText(std::string_view text, std::string_view data_json) {
  auto t = Template::FromString(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << t.error().message();
  if (!t) return {};
  auto out = t->Render(json::parse(data_json));
  EXPECT_TRUE(out.has_value()) << text << ": " << out.error().message();
  return out.value_or("");
}

TEST(Template, RendersJsonData) {
  struct Case {
    std::string_view text, data, want;
  } cases[] = {
      {"Hello {{name}}!", R"({"name":"Ann"})", "Hello Ann!"},
      {"{{missing}}|", R"({})", "|"},
      {"{{n}} {{u}} {{d}} {{neg}}", R"({"n":42,"u":18446744073709551615,"d":25.5,"neg":-3})",
       "42 18446744073709551615 25.5 -3"},
      {"{{#items}}[{{name}}]{{/items}}", R"({"items":[{"name":"a"},{"name":"b"}]})", "[a][b]"},
      {"{{#tags}}{{.}},{{/tags}}", R"({"tags":["x","y"]})", "x,y,"},
      {"{{#on}}yes{{/on}}{{^on}}no{{/on}}", R"({"on":true})", "yes"},
      {"{{#on}}yes{{/on}}{{^on}}no{{/on}}", R"({"on":false})", "no"},
      {"{{#on}}yes{{/on}}{{^on}}no{{/on}}", R"({"on":null})", "no"},
      {"{{#on}}yes{{/on}}{{^on}}no{{/on}}", R"({"on":[]})", "no"},
      {"{{#on}}yes{{/on}}{{^on}}no{{/on}}", R"({})", "no"},
      // An empty text is falsy, so a page leaves out the part built around an unset value.
      {"{{#on}}<a href=\"{{on}}\">{{/on}}{{^on}}none{{/on}}", R"({"on":""})", "none"},
      {"{{#on}}<a href=\"{{on}}\">{{/on}}", R"({"on":"https://x.example"})",
       "<a href=\"https://x.example\">"},
      {"[{{on}}]", R"({"on":""})", "[]"},
      {"{{user.email}}", R"({"user":{"email":"a@b.c"}})", "a@b.c"},
      {"{{#user}}{{email}}{{/user}}", R"({"user":{"email":"a@b.c"}})", "a@b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderText(c.text, c.data), c.want) << c.text;
}

TEST(Template, InsertedValuesAreHtmlEscaped) {
  const std::string_view data = R"({"v":"<script>alert(\"x\" & 'y')</script>"})";
  EXPECT_EQ(RenderText("<p>{{v}}</p>", data),
            "<p>&lt;script&gt;alert(&quot;x&quot; &amp; &apos;y&apos;)&lt;/script&gt;</p>");
  // Raw insertion only where the template itself asks for it.
  EXPECT_EQ(RenderText("{{{v}}}", R"({"v":"<b>"})"), "<b>");
  EXPECT_EQ(RenderText("{{& v}}", R"({"v":"<b>"})"), "<b>");
  // Values are data, never template text.
  EXPECT_EQ(RenderText("{{v}}", R"({"v":"{{other}}","other":"leak"})"), "{{other}}");
}

TEST(Template, ParseFailuresAreErrors) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"{{#a}}open", "failed to parse template: Unclosed section \"a\" at 0"},
      {"x{{/a}}", "failed to parse template: Unopened section \"a\" at 1"},
      {"{{name", "failed to parse template: Unclosed tag at 0"},
      {"{{=<% %>=}}<%x", "failed to parse template: Unclosed tag at 11"},
      {"{{= =}}", "failed to parse template: Invalid set delimiter tag at 0"},
  };
  for (const auto& c : cases) {
    auto t = Template::FromString(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(Template, RenderFailureIsAnErrorAndLeavesTheTemplateUsable) {
  auto t = Template::FromString("{{#show}}{{>part}}{{/show}}ok");
  ASSERT_TRUE(t.has_value());
  // A partial comes from the data; a broken one fails this render only.
  auto bad = t->Render(json::parse(R"({"show":true,"part":"{{#x}}"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed to render template: Unclosed section \"x\" at 0");
  auto good = t->Render(json::parse(R"({"show":false})"));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(*good, "ok");
}

TEST(Template, LoadsFromFile) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "tmpl_test";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "page.html") << "<h1>{{title}}</h1>\n";
    std::ofstream(dir / "broken.html") << "{{#a}}";
  }
  auto t = Template::FromFile(dir / "page.html");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t->Render(json::parse(R"({"title":"A & B"})")), "<h1>A &amp; B</h1>\n");

  auto missing = Template::FromFile(dir / "none.html");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read template '" + (dir / "none.html").string() +
                                           "': No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  auto broken = Template::FromFile(dir / "broken.html");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "failed to parse template '" +
                                          (dir / "broken.html").string() +
                                          "': Unclosed section \"a\" at 0");
}

TEST(Template, ConcurrentRendersShareOneParse) {
  auto t = Template::FromString("{{#rows}}{{id}};{{/rows}}");
  ASSERT_TRUE(t.has_value());
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      json::array rows;
      for (int r = 0; r < 200; ++r) rows.push_back(json::object{{"id", i}});
      results[i] = t->Render(json::object{{"rows", rows}}).value_or("failed");
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8; ++i) {
    std::string want;
    for (int r = 0; r < 200; ++r) want += std::to_string(i) + ";";
    EXPECT_EQ(results[i], want);
  }
}

}  // namespace
}  // namespace platform::tmpl
