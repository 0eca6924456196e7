// claudecorpus: writes a seeded Claude Code store of realistic shape, for
// trying the provider or the commands on a large store by hand.
//
//   claudecorpus [--real FIXTURES | --dense] DIR [MB] [SEED]
//
// --real copies the real transcripts of FIXTURES with fresh IDs into one
// project; --dense writes one project without progress records. Both as
// vellumark_storerun writes them, so that either reuses the other's. Then point CLAUDE_CONFIG_DIR
// at DIR/claude; the projects lie in DIR/work.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus/claude_corpus.h"

int main(int argc, char** argv) {
  vellumark::bench::ClaudeCorpusOptions o;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--real" && i + 1 < argc) {
      o.real_from = argv[++i];
      o.sessions_per_project = 1 << 30;  // one project, as vellumark_storerun writes it
      o.giant_files = 0;
    } else if (a == "--dense") {
      o.progress_records = false;
      o.sessions_per_project = 1 << 30;
      o.giant_files = 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty() || args.size() > 3) {
    std::fprintf(stderr, "usage: %s [--real FIXTURES | --dense] DIR [MB] [SEED]\n", argv[0]);
    return 2;
  }
  o.root = args[0];
  if (args.size() > 1) o.total_bytes = std::strtoull(args[1].c_str(), nullptr, 10) << 20;
  if (args.size() > 2) o.seed = std::strtoull(args[2].c_str(), nullptr, 10);
  auto c = vellumark::bench::WriteClaudeCorpus(o);
  std::printf("%.1f MB in %llu files, %zu projects, largest file %.1f MB\nCLAUDE_CONFIG_DIR=%s\n",
              c.bytes / 1048576.0, static_cast<unsigned long long>(c.files), c.projects.size(),
              c.largest_file / 1048576.0, c.config_dir.c_str());
  return 0;
}
