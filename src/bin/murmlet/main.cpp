#include <cstdio>

int main() {
  std::puts("Murmlet " MURMLET_VERSION);
  return 0;
}
