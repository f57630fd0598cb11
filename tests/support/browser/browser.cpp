#include "tests/support/browser/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace testsupport::browser {

namespace json = boost::json;

namespace {

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? static_cast<int>(v->get_int64()) : 0;
}

bool Bool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::vector<std::string> Texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const json::value* v = o.if_contains(key); v && v->is_array())
    for (const auto& e : v->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

platform::Result<std::vector<Page>> Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array())
    return platform::Fail("browser.py: not a JSON array: " + std::string(text));
  std::vector<Page> pages;
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) return platform::Fail("browser.py: a page is not an object");
    const json::object& o = e.get_object();
    Page p;
    p.name = Text(o, "name");
    p.url = Text(o, "url");
    p.status = Int(o, "status");
    p.title = Text(o, "title");
    p.lang = Text(o, "lang");
    p.text = Text(o, "text");
    p.headings = Texts(o, "headings");
    if (const json::value* links = o.if_contains("links"); links && links->is_array())
      for (const auto& l : links->get_array())
        if (l.is_object())
          p.links.push_back({Text(l.get_object(), "text"), Text(l.get_object(), "href")});
    p.images_without_alt = Int(o, "images_without_alt");
    p.scripts = Int(o, "scripts");
    p.has_main = Bool(o, "has_main");
    p.viewport_meta = Bool(o, "viewport_meta");
    p.fits_narrow = Bool(o, "fits_narrow");
    p.resources = Texts(o, "resources");
    p.console_errors = Texts(o, "console_errors");
    p.screenshot = Text(o, "screenshot");
    p.narrow_screenshot = Text(o, "narrow_screenshot");
    pages.push_back(std::move(p));
  }
  return pages;
}

}  // namespace

platform::Result<std::vector<Page>> Look(const std::vector<Visit>& visits,
                                         const std::filesystem::path& out_dir, int deadline) {
  std::filesystem::create_directories(out_dir);
  const std::filesystem::path err_path = out_dir / "browser.err";
  std::vector<std::string> args = {LOMVIRA_BROWSER_PYTHON, LOMVIRA_BROWSER_PY, "--out",
                                   out_dir.string()};
  for (const Visit& v : visits) args.push_back(v.name + "=" + v.url);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return platform::Fail("browser: pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(e, 2);
    ::setpgid(0, 0);  // so a deadline ends the browser and its driver too
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(deadline);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::ifstream in(err_path);
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  if (timed_out)
    return platform::Fail(fmt::format("browser: no answer in {} s\n{}", deadline, err));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return platform::Fail(fmt::format("browser: browser.py failed (status {})\n{}",
                                      WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), err));
  return Parse(text);
}

}  // namespace testsupport::browser
