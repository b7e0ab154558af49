// Prints the brand token this program finds, so that tests can run copies of it under
// different names.
#include <iostream>

#include "core/brand.h"

int main() {
  std::cout << kelto::core::brandTokenFromExeOrEnv() << "\n";
  return 0;
}
