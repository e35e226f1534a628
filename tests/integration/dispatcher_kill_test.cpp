// kill -9 at random moments while requests queue, drain, report and free
// slots: after every restart the state file parses and every change that was
// answered 200 before the kill is still there.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "dispatcher_fixture.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

struct Acknowledged {
  int issue;
  std::chrono::steady_clock::time_point sent;
};

TEST_F(DispatcherE2E, KillNineNeverLosesAnAnsweredChange) {
  SlotListener a("slot-1"), b("slot-2");
  std::vector<std::string> args = runArgs({&a, &b});
  args.push_back("--allow-any-commenter");
  for (int issue = 1; issue <= 40; ++issue) listComment(issue, "alice", "/claude work " + std::to_string(issue));
  std::mt19937 rng(20240501);
  std::vector<Acknowledged> acknowledged;  // requests answered 200, over all rounds
  std::map<std::string, int> lastPR;       // slot -> last opened PR answered 200
  // slot -> PRs sent since the last answered one without an answer: the kill
  // may have come after the change but before the answer.
  std::map<std::string, std::set<int>> unansweredPR;
  int nextPR = 1000;                       // never used as an issue, so only reports change it

  for (int round = 0; round < 6; ++round) {
    auto dispatcher = startDispatcher(args);
    if (round > 0) {
      // What the previous round was told is still there.
      auto queue = nlohmann::json::parse(call("GET", "/queue")->body);
      std::set<int> queued;
      for (const auto& entry : queue) queued.insert(entry["evt"].value("issue", 0));
      std::vector<RecordedRequest> delivered = a.server.requestsTo("/wakeup");
      for (const auto& r : b.server.requestsTo("/wakeup")) delivered.push_back(r);
      for (const auto& ack : acknowledged) {
        bool handedOver = std::any_of(delivered.begin(), delivered.end(), [&](const RecordedRequest& r) {
          auto msg = nlohmann::json::parse(r.body);
          return r.arrival >= ack.sent && msg["event"] == "dispatch" && msg["issue"] == ack.issue;
        });
        EXPECT_TRUE(handedOver || queued.count(ack.issue) != 0)
            << "round " << round << ": request for issue " << ack.issue << " was lost";
      }
      auto slots = nlohmann::json::parse(call("GET", "/slots")->body)["slots"];
      for (const auto& [slot, pr] : lastPR) {
        int restored = slots[slot].value("opened_pr", 0);
        bool ok = restored == pr || unansweredPR[slot].count(restored) != 0;
        EXPECT_TRUE(ok) << "round " << round << ": " << slot << " restored opened PR " << restored
                        << ", answered " << pr;
      }
      for (const auto& [slot, s] : slots.items()) {
        if (s.value("opened_pr", 0) != 0) lastPR[slot] = s.value("opened_pr", 0);
        unansweredPR[slot].clear();
      }
    }

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937 local(static_cast<unsigned>(round * 10 + t));
        HttpClient c(5s);
        while (!stop) {
          HttpRequest r;
          r.method = "POST";
          r.headers = {{"Content-Type", "application/json"}};
          const std::string base = "http://127.0.0.1:" + std::to_string(port);
          if (local() % 4 != 0) {
            int issue = 1 + static_cast<int>(local() % 40);
            r.url = base + "/wakeup";
            r.body = commentEvent(issue, "/claude work " + std::to_string(issue));
            auto sent = std::chrono::steady_clock::now();
            auto resp = c.send(r);
            if (resp && resp->status == 200) {
              std::lock_guard lock(mu);
              acknowledged.push_back({issue, sent});
            }
          } else {
            r.url = base + "/slot/free";
            r.body = std::string(R"({"slot":"slot-)") + (local() % 2 ? "1" : "2") + R"("})";
            c.send(r);
          }
        }
      });
    }
    // One reporter, so the order of its reports is known.
    clients.emplace_back([&] {
      HttpClient c(5s);
      std::mt19937 local(static_cast<unsigned>(round));
      while (!stop) {
        std::string slot = local() % 2 ? "slot-1" : "slot-2";
        int pr;
        {
          std::lock_guard lock(mu);
          pr = nextPR++;
          unansweredPR[slot].insert(pr);
        }
        HttpRequest r{"POST", "http://127.0.0.1:" + std::to_string(port) + "/slot/opened-pr",
                      {{"Content-Type", "application/json"}},
                      R"({"slot":")" + slot + R"(","pr":)" + std::to_string(pr) + "}"};
        auto resp = c.send(r);
        std::lock_guard lock(mu);
        if (resp && resp->status == 200) {
          lastPR[slot] = pr;
          unansweredPR[slot].clear();
        }
      }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 350));
    dispatcher->signal(SIGKILL);
    dispatcher->wait();
    stop = true;
    for (auto& t : clients) t.join();

    // Absent only before the first save; once there, always a whole document.
    if (std::filesystem::exists(stateFile)) {
      std::ifstream in(stateFile);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_TRUE(nlohmann::json::accept(text.str())) << "round " << round << ":\n" << text.str();
    }
  }
  EXPECT_FALSE(acknowledged.empty());
  EXPECT_FALSE(lastPR.empty());
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
