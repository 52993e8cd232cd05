#include "debuglog/debuglog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "debuglog/format.h"
#include "net/http_client.h"

namespace quorvane::debuglog {
namespace {

// Written by Init on the main thread before any thread that logs starts; read-only afterwards.
std::atomic<bool> enabled{false};
std::string apiBase;
std::string apiToken;

void printLog(const std::string& level, const std::string& message, const Metadata& metadata) {
  std::string text = consoleText(level, message, metadata, std::chrono::system_clock::now());
  // One write for the whole event, so events from two threads do not mix within a line.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Fire and forget: the thread owns copies of everything it needs, nobody waits for it, and
// every failure (thread creation, transport, any status) is dropped silently.
void send(const std::string& level, const std::string& message, const Metadata& metadata) {
  std::optional<std::string> body = mirrorBody(level, message, metadata, apiToken);
  if (!body) return;
  try {
    std::thread([url = apiBase + "/log", body = std::move(*body)] {
      (void)net::postJson(url, body);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the event stays on the console only.
  }
}

}  // namespace

void Init(const std::string& baseURL, const std::string& token) {
  const char* flag = std::getenv("QUORVANE_DEBUG");
  enabled = flag != nullptr && std::string_view(flag) == "1";
  apiBase = baseURL;
  apiToken = token;
}

void Log(const std::string& level, const std::string& message, Metadata metadata) {
  if (!enabled) return;
  printLog(level, message, metadata);
  send(level, message, metadata);
}

void Debug(const std::string& message, Metadata metadata) {
  Log("debug", message, std::move(metadata));
}

void Error(const std::string& message, Metadata metadata) {
  Log("error", message, std::move(metadata));
}

}  // namespace quorvane::debuglog
