// kx-rdpd entry point.
#include <cstdio>

int main() {
  std::puts("kx-rdpd: starting");
  return 0;
}
