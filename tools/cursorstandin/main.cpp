// Runs the Cursor web API stand-in by hand:
//   vellumark-cursor-standin [--port N] [--key KEY]
// then, in another terminal:
//   VELLUMARK_CURSOR_API_URL=http://127.0.0.1:N CURSOR_API_KEY=KEY vellumark run cursorcloud
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "tools/cursorstandin/standin.h"

namespace {
volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 8788;
  std::string key = "crsr_test_key";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "--key") {
      key = argv[i + 1];
    } else {
      std::fputs("usage: vellumark-cursor-standin [--port N] [--key KEY]\n", stderr);
      return 2;
    }
  }
  vellumark::cursorstandin::Server server(key);
  if (!server.Start(port)) {
    fmt::print(stderr, "cannot listen on port {}\n", port);
    return 1;
  }
  fmt::print("Cursor API stand-in on {} (key {})\n", server.URL(), key);
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  return 0;
}
