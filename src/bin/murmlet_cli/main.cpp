#include <cstdio>

int main() {
  std::puts("murmlet-cli " MURMLET_VERSION);
  return 0;
}
