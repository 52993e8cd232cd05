/*
 * Program entry point that runs the command line and ends the process with its status.
 */
#include "cli/execute.h"

int main(int argc, char** argv) { quorvane::cli::exitProcess(quorvane::cli::Execute(argc, argv)); }
