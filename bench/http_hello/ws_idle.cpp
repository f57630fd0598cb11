// ws_idle: opens many WebSocket connections to http_hello (or another server) and holds them
// idle.
//
//   ws_idle --port P --count N [--hold SECONDS] [--path TARGET (/panel_pro/api/ws)]
// Prints "open N" once every handshake has succeeded, then holds until the time passes (or
// forever without --hold). Raise `ulimit -n` first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  int port = 8080, count = 10000, hold = -1;
  std::string path = "/panel_pro/api/ws";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port"))
      port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--count"))
      count = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--hold"))
      hold = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--path"))
      path = argv[i + 1];
  }
  const std::string request =
      "GET " + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      std::perror("write");
      return 1;
    }
    std::string reply;
    char buf[512];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "connection %d: no handshake reply\n", i);
        return 1;
      }
      reply.append(buf, static_cast<size_t>(n));
    }
    if (reply.rfind("HTTP/1.1 101", 0) != 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, reply.substr(0, reply.find("\r\n")).c_str());
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("open %zu\n", fds.size());
  std::fflush(stdout);
  if (hold < 0) {
    pause();
  } else {
    sleep(static_cast<unsigned>(hold));
  }
  for (int fd : fds) close(fd);
  return 0;
}
