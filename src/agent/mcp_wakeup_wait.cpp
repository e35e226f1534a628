// Following the slot's notifications for `wakeup_wait` (see mcp_wakeup_wait.h).
#include "agent/mcp_wakeup_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/http_client.h"

namespace tovan::agent {

namespace {

constexpr std::string_view kPrefix = "WAKEUP ";

OrderedJson notificationValue(std::string_view text) {
  auto value = parseOrderedJson(text);
  if (value) return std::move(*value);
  return OrderedJson(std::string(text));
}

}  // namespace

WakeupWaiter::WakeupWaiter(std::string listenerURL, std::string wakeupFile, std::chrono::milliseconds pollInterval)
    : listenerURL_(std::move(listenerURL)), wakeupFile_(std::move(wakeupFile)), pollInterval_(pollInterval) {}

int64_t WakeupWaiter::fileSize() const {
  struct stat st {};
  if (::stat(wakeupFile_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

Result<std::vector<OrderedJson>> WakeupWaiter::start() {
  // The file's end is taken before the buffer is drained: a notification
  // that arrives in between is then both in the answer and in the file, and
  // is dropped from the file's side below, instead of being in neither.
  const int64_t before = fileSize();
  HttpClient client(std::chrono::seconds(10));
  HttpRequest request;
  request.url = listenerURL_ + "/pending";
  auto response = client.send(request);
  if (!response) return Error::wrap("asking the wakeup listener for its pending notifications", response.error());
  if (response->status != 200) {
    return Error::make("the wakeup listener at " + listenerURL_ + " answered /pending with HTTP " +
                       std::to_string(response->status));
  }
  auto answer = parseOrderedJson(response->body);
  if (!answer || !answer->is_array()) {
    return Error::make("the wakeup listener at " + listenerURL_ + " answered /pending with something not a list");
  }
  std::vector<OrderedJson> notifications(answer->begin(), answer->end());
  std::vector<OrderedJson> unmatched = notifications;

  offset_ = before;
  partial_.clear();
  started_ = true;
  for (auto& line : readNew()) {
    auto same = std::find(unmatched.begin(), unmatched.end(), line);
    if (same != unmatched.end()) {
      unmatched.erase(same);  // written and buffered: already in the answer
    } else {
      notifications.push_back(std::move(line));
    }
  }
  return notifications;
}

std::vector<OrderedJson> WakeupWaiter::readNew() {
  std::vector<OrderedJson> out;
  int fd = ::open(wakeupFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<int64_t>(st.st_size) < offset_) {
    offset_ = 0;  // a new file in the old one's place
    partial_.clear();
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(chunk, static_cast<size_t>(n));
    offset_ += n;
  }
  ::close(fd);
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line = std::string_view(partial_).substr(start, nl - start);
    if (line.substr(0, kPrefix.size()) == kPrefix) out.push_back(notificationValue(line.substr(kPrefix.size())));
  }
  partial_.erase(0, start);
  return out;
}

Result<std::vector<OrderedJson>> WakeupWaiter::wait(std::chrono::milliseconds timeout,
                                                  const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<OrderedJson> notifications;
  if (!started_) {
    auto first = start();
    if (!first) return first.error();
    notifications = std::move(*first);
  } else {
    notifications = readNew();
  }
  while (notifications.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop && stop())) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pollInterval_, deadline - now));
    notifications = readNew();
  }
  return notifications;
}

}  // namespace tovan::agent
