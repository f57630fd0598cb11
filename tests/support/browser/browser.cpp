/*
 * Runs browser.py as a child process and turns the JSON on its standard output into Page records.
 * Look writes the stub bodies to files, builds the arguments, forks, drains the pipe until end of
 * file or the deadline, then reaps the child. Standard error goes to browser.err in out_dir, and
 * its text joins the message when the child fails or times out.
 */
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

#include "lib/platform/record/json.h"

namespace testsupport::browser {

platform::Result<std::vector<Page>> Look(const std::vector<Visit>& visits,
                                         const std::filesystem::path& out_dir,
                                         const std::vector<Stub>& stubs, int deadline) {
  std::filesystem::create_directories(out_dir);
  const std::filesystem::path err_path = out_dir / "browser.err";
  std::vector<std::string> args = {LOMVIRA_BROWSER_PYTHON, LOMVIRA_BROWSER_PY, "--out",
                                   out_dir.string()};
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    const std::filesystem::path body = out_dir / fmt::format("stub-{}.js", i);
    std::ofstream(body, std::ios::binary) << stubs[i].body;
    args.push_back("--stub");
    args.push_back(stubs[i].url + "=" + body.string());
  }
  // A visit "index" with calls 2 becomes "index:2=<url>"; with 0 it is "index=<url>".
  for (const Visit& v : visits)
    args.push_back(v.name + (v.calls > 0 ? fmt::format(":{}", v.calls) : "") + "=" + v.url);
  int out[2];
  // The dup2 copies in the child lack O_CLOEXEC, so only those survive execv.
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
  // End of file needs every write end closed, hence the parent closes its own first.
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
    // A timeout or an interrupted poll goes back to recompute the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The negative pid kills the whole group, and must come before waitpid, which would otherwise
  // block on a live child.
  if (timed_out) ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::ifstream in(err_path);
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  if (timed_out)
    return platform::Fail(fmt::format("browser: no answer in {} s\n{}", deadline, err));
  // Death by signal 9 is reported as 128 + 9 = 137.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return platform::Fail(fmt::format("browser: browser.py failed (status {})\n{}",
                                      WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), err));
  auto pages = platform::record::FromJson<std::vector<Page>>(text);
  if (!pages) return platform::Fail("browser.py: " + pages.error().message() + ": " + text);
  return pages;
}

}  // namespace testsupport::browser
