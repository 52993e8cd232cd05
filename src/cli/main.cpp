#include "cli/execute.h"

int main(int argc, char** argv) { return quorvane::cli::Execute(argc, argv); }
