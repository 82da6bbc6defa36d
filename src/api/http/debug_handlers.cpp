/*
 * Serves diagnostic pages under "/debug/pprof/" built from the kernel's files for this process and
 * from the allocator's statistics. DebugIndex picks the page from what follows the prefix: nothing
 * gives an HTML index, "goroutine" a thread list, "heap" memory figures, and any other name a 404.
 * DebugCmdline answers the command line, and DebugUnavailable answers 501 naming the page asked
 * for. Page wraps each body in a content response with its type.
 */
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/http/handlers.hpp"

namespace norvane::api::http::handlers {
namespace {

constexpr std::string_view kDebugPrefix = "/debug/pprof/";

// Copies through the stream buffer until it runs dry, which also works for /proc files whose
// reported size is zero; a file that cannot be opened gives an empty string.
std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Response Page(std::string content_type, std::string body) {
  Response r;
  r.Form = ResponseForm::kContent;
  r.ContentType = std::move(content_type);
  r.Body = std::move(body);
  return r;
}

struct ThreadInfo {
  long Id = 0;
  std::string Name;
  std::string State;
};

// The threads of this process as the kernel lists them.
std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> threads;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be listed makes the loop run zero times
  // and yields an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadInfo t;
    // The directory name is the thread id; a name that is not a number gives 0.
    t.Id = std::strtol(entry.path().filename().c_str(), nullptr, 10);
    t.Name = ReadProcFile(entry.path() / "comm");
    if (!t.Name.empty() && t.Name.back() == '\n') t.Name.pop_back();
    // The state follows the parenthesised name, which may itself hold blanks and parentheses.
    std::string stat = ReadProcFile(entry.path() / "stat");
    // For "812 (a) b) S 1 …" the last ')' is found, and the state is the character two places
    // after it ("S"); the bound check skips a truncated line.
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      t.State = stat.substr(close + 2, 1);
    }
    threads.push_back(std::move(t));
  }
  // Directory order is unspecified, so rows are sorted by id to keep the page stable.
  std::sort(threads.begin(), threads.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.Id < b.Id; });
  return threads;
}

Response ThreadsPage() {
  auto threads = Threads();
  std::string body = "threads: " + std::to_string(threads.size()) + "\n\n";
  for (const auto& t : threads) {
    body += std::to_string(t.Id) + "\t" + t.State + "\t" + t.Name + "\n";
  }
  return Page("text/plain; charset=utf-8", std::move(body));
}

Response MemoryPage() {
  std::string body = "# process (/proc/self/status)\n";
  std::istringstream status(ReadProcFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // Keeps only the size lines of the status file, such as VmRSS, RssAnon and Threads.
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) {
      body += line + "\n";
    }
  }
  // mallinfo2 reports size_t byte counts: arena is the heap obtained, uordblks bytes in use,
  // fordblks free bytes, hblkhd and hblks the mmapped bytes and regions, keepcost what the top
  // could give back.
  const struct mallinfo2 m = ::mallinfo2();
  body += "\n# allocator (mallinfo2)\n";
  body += "arena: " + std::to_string(m.arena) + "\n";
  body += "in_use: " + std::to_string(m.uordblks) + "\n";
  body += "free: " + std::to_string(m.fordblks) + "\n";
  body += "mmapped: " + std::to_string(m.hblkhd) + "\n";
  body += "mmapped_regions: " + std::to_string(m.hblks) + "\n";
  body += "releasable: " + std::to_string(m.keepcost) + "\n";
  return Page("text/plain; charset=utf-8", std::move(body));
}

Response IndexPage() {
  std::string body =
      "<!doctype html>\n<title>/debug/pprof/</title>\n<p>Pages of this process:</p>\n<table>\n";
  auto row = [&](std::string_view name, std::string_view description) {
    body += "<tr><td><a href=\"" + std::string(name) + "\">" + std::string(name) + "</a></td><td>" +
            std::string(description) + "</td></tr>\n";
  };
  row("cmdline", "the command line of this process");
  // The thread list is read on each visit so the count in the row is current.
  row("goroutine", std::to_string(Threads().size()) + " threads: id, state and name of each");
  row("heap", "memory statistics of the process and its allocator");
  row("profile", "CPU profile: not available");
  row("symbol", "symbol lookup: not available");
  row("trace", "execution trace: not available");
  body += "</table>\n";
  return Page("text/html; charset=utf-8", std::move(body));
}

}  // namespace

Response DebugIndex(Request& request) {
  // For "/debug/pprof/heap" the name is "heap"; for "/debug/pprof/" it is empty and the index is
  // answered.
  std::string_view name = request.Path().substr(kDebugPrefix.size());
  if (name.empty()) return IndexPage();
  if (name == "goroutine") return ThreadsPage();
  if (name == "heap") return MemoryPage();
  return TextResponse(bhttp::status::not_found, "Unknown profile");
}

Response DebugCmdline(Request&) {
  // The arguments separated by NUL bytes, as the kernel keeps them.
  std::string cmdline = ReadProcFile("/proc/self/cmdline");
  // The kernel ends the last argument with a NUL too: "prog\0-v\0" becomes "prog\0-v", keeping the
  // separators between arguments.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  return Page("text/plain; charset=utf-8", std::move(cmdline));
}

Response DebugUnavailable(Request& request) {
  std::string_view name = request.Path().substr(kDebugPrefix.size());
  return TextResponse(bhttp::status::not_implemented,
                      std::string(name) + " is not available in this server");
}

}  // namespace norvane::api::http::handlers
