#include "cli/execute.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "cli/commands.h"
#include "platform/startup_check.h"

namespace quorvane::cli {
namespace {

constexpr std::chrono::seconds kFileManagerPause{5};

// A double click opens a console window that closes as soon as the program ends; the pause
// leaves time to read why nothing happened.
void refuseFileManagerStart() {
  std::cerr << "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
  std::this_thread::sleep_for(kFileManagerPause);
  exitProcess(1);
}

}  // namespace

void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int Execute(int argc, char** argv) {
  if (platform::StartedFromFileManager()) refuseFileManagerStart();
  Services services = defaultServices();
  std::unique_ptr<Command> root = buildCommandTree(services, build::kVersion);
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  Output io{std::cout, std::cerr};
  if (runProgram(*root, words, services, io) != 0) exitProcess(1);
  return 0;
}

}  // namespace quorvane::cli
