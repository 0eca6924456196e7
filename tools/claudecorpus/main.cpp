// claudecorpus: writes a seeded Claude Code store of realistic shape, for
// trying the provider or the commands on a large store by hand.
//
//   claudecorpus DIR [MB] [SEED]
//
// Then point CLAUDE_CONFIG_DIR at DIR/claude; the projects lie in DIR/work.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus/claude_corpus.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DIR [MB] [SEED]\n", argv[0]);
    return 2;
  }
  vellumark::bench::ClaudeCorpusOptions o;
  o.root = argv[1];
  if (argc > 2) o.total_bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  if (argc > 3) o.seed = std::strtoull(argv[3], nullptr, 10);
  auto c = vellumark::bench::WriteClaudeCorpus(o);
  std::printf("%.1f MB in %llu files, %zu projects, largest file %.1f MB\nCLAUDE_CONFIG_DIR=%s\n",
              c.bytes / 1048576.0, static_cast<unsigned long long>(c.files), c.projects.size(),
              c.largest_file / 1048576.0, c.config_dir.c_str());
  return 0;
}
