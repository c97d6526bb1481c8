#include <cstdio>

int main(int, char**) {
  std::puts("tamsel " TAMSEL_VERSION);
  return 0;
}
