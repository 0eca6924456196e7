// Runs the cloud service stand-in by hand:
//   vellumark-cloud-standin [--port N] [--host ADDR] [--email ADDR] [--device-code CODE] [--skills FILE]
// then, in another terminal:
//   VELLUMARK_CLOUD_URL=http://127.0.0.1:N vellumark login
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "tools/cloudstandin/standin.h"

namespace {

void Usage() {
  std::fputs(
      "usage: vellumark-cloud-standin [--port N] [--host ADDR] [--email ADDR] [--device-code CODE] [--skills FILE]\n"
      "  --port         port to listen on (default 8787; 0 picks a free one)\n"
      "  --host         address to bind (default 127.0.0.1)\n"
      "  --email        e-mail address of the user that logins get (default dev@example.com)\n"
      "  --device-code  a device code to accept (default: a fresh one is printed)\n"
      "  --skills       a JSON file holding the skill library: an array of rows as the\n"
      "                 library endpoint lists them (name, state, skillMd, contentSha, ...)\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  vellumark::cloudstandin::Options opts;
  opts.port = 8787;
  std::string code, skills_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option. An option at the very end, such as a lone "--port", prints the usage and exits with
    // 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      opts.port = std::atoi(value().c_str());
    } else if (a == "--host") {
      opts.host = value();
    } else if (a == "--email") {
      opts.email = value();
    } else if (a == "--device-code") {
      code = value();
    } else if (a == "--skills") {
      skills_file = value();
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  // Signals are taken synchronously below, not by a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server creates its threads, because new threads inherit the mask. Otherwise
  // SIGINT could reach a worker and end the process before sigwait() sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vellumark::cloudstandin::Server server(opts);
  if (!skills_file.empty()) {
    std::ifstream in(skills_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened fails here. An empty file passes and is then refused by
    // SetSkillsChecked() as invalid JSON.
    if (!in) {
      fmt::print(stderr, "cannot read {}\n", skills_file);
      return 2;
    }
    if (std::string bad = server.SetSkillsChecked(text.str()); !bad.empty()) {
      fmt::print(stderr, "{}: {}\n", skills_file, bad);
      return 2;
    }
  }
  // Start() returns once the port is bound and requests are being accepted, so the URL printed
  // below holds the real port even when 0 was asked for.
  if (!server.Start()) {
    fmt::print(stderr, "cannot listen on {}:{} (is another process using the port?)\n", opts.host, opts.port);
    return 1;
  }
  if (code.empty()) {
    code = server.NewDeviceCode();
  } else {
    server.AddDeviceCode(code);
  }
  fmt::print("Vellumark cloud stand-in listening on {}\n", server.URL());
  // "ABC234" is shown as "ABC-234". The size check keeps substr(3) from throwing on a given code
  // shorter than three characters.
  fmt::print("Device code for login: {}-{}\n", code.substr(0, 3), code.size() > 3 ? code.substr(3) : "");
  fmt::print("More codes: {0}/cli-login or {0}/__device-code; requests received: {0}/__requests\n", server.URL());
  fmt::print("Try: VELLUMARK_CLOUD_URL={} vellumark login\n", server.URL());
  // stdout into a pipe is fully buffered, and sigwait() may block for hours, so a script reading
  // the URL would get nothing without this flush.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
