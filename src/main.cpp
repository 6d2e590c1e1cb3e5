// Process entry of the desktop application.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("NOVRA Raveve");
  return 0;
}
