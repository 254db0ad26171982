// write_pst FILE MESSAGES: the PST of many small records the Python tests scan.
#include <cstdio>
#include <cstdlib>

#include "tests/many_records_pst.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_pst FILE MESSAGES\n");
    return 2;
  }
  if (auto r = vnex::testing::WriteManyRecordsPst(argv[1], std::atoi(argv[2])); !r) {
    std::fprintf(stderr, "%s\n", r.error().description.c_str());
    return 1;
  }
  return 0;
}
