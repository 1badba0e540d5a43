// Draws an id in a program that builds tickmint as part of its own build.
#include <tickmint.h>

#include <cstdint>
#include <iostream>

int main() {
  SetWorkerId(7);
  const std::int64_t id = NextId();
  if (id == 0) return 1;
  std::cout << id << " drawn by worker " << tickmint_id_worker_id(id, 6, 6) << "\n";
  return 0;
}
