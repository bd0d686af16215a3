// Program entry: one executable, its role chosen by the command line.
#include "common/process_exit.h"
#include "main/program.h"

int main(int argc, char** argv) {
  int code = morvane::run_program(argc, argv);
  morvane::end_process(code);
}
