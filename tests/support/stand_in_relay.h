// StandInRelay: the webhook relay on loopback. Listeners register and
// deregister their URLs on "/register" as with the real relay (a POST is
// answered {"registration":"added"} or {"registration":"renewed"}); deliver()
// plays the relay receiving a Forgejo event: it POSTs the event to every
// registered URL that watches it (the wildcards of the repository, the
// registrations of the event's issue, those of its branch).
//
//   StandInRelay relay;
//   relay.start();
//   ... start listeners with --relay relay.baseURL() ...
//   relay.deliver(R"({"event":"issue_comment","repo":"o/r","issue":42,...})");
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "identity/relay.h"
#include "support/stand_in_server.h"

namespace tovan::testing {

class StandInRelay {
 public:
  StandInRelay();

  // Called with every registration and deregistration request (for logs).
  void onRequest(std::function<void(const RecordedRequest&)> observer) { observer_ = std::move(observer); }

  void start() { server_.start(); }
  std::string baseURL() const { return server_.baseURL(); }
  StandInServer& server() { return server_; }

  std::vector<AgentRegistration> registrations() const;
  // Forgets every registration, as a relay does that lost its registrations
  // file; the next renewal is answered as a new registration.
  void forgetRegistrations();
  // Answers "/register" as a relay again (after a test replaced the route).
  void answerRegistrations();
  // Waits until `url` is registered (true) or the time-out passes (false).
  bool waitForRegistration(const std::string& url,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Delivery {
    std::string url;
    int status = 0;     // 0 when the listener could not be reached
    std::string error;  // the transport failure, if any
  };
  // POSTs the event to each watching registration, in order of registration,
  // with the 5-second limit of a Forgejo webhook delivery.
  std::vector<Delivery> deliver(const std::string& eventJson) const;

 private:
  StandInResponse onRegister(const RecordedRequest& request);

  StandInServer server_;
  mutable std::mutex mu_;
  std::vector<AgentRegistration> registrations_;
  std::function<void(const RecordedRequest&)> observer_;
};

}  // namespace tovan::testing
