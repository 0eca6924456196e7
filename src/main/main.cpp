#include <cstdio>

int main(int argc, char** argv) {
  std::printf("vellumark %s\n", VELLUMARK_VERSION);
  return 0;
}
