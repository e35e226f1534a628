// A second network address on this machine, for tests of who may call a
// server: a network namespace of the test's own (its name holds the pid) and
// a veth pair between it and this namespace that stays inside the machine.
// This side gets hostAddress(), the namespace peerAddress(); a connection
// opened by run() comes from peerAddress().
//
//   auto ns = NetworkNamespace::create();
//   if (!ns) GTEST_SKIP() << ns.error().message();   // not root, no ip(8)
//   auto answer = (*ns)->run([&] { return client.send(request); });
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/result.h"

namespace tovan::testing {

class NetworkNamespace {
 public:
  static Result<std::unique_ptr<NetworkNamespace>> create();
  ~NetworkNamespace();  // removes the pair and the namespace
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  const std::string& hostAddress() const { return hostAddress_; }  // this side of the pair
  const std::string& peerAddress() const { return peerAddress_; }  // inside the namespace

  // Calls `fn` on a thread that has joined the namespace and returns what it
  // returned; sockets it opens belong to the namespace.
  template <class Fn>
  auto run(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::optional<R> out;
    Error err;
    std::thread([&] {
      err = enter();
      if (!err) out.emplace(fn());
    }).join();
    if (err) throw std::runtime_error(err.message());
    return std::move(*out);
  }

 private:
  NetworkNamespace() = default;
  Error enter() const;  // joins the namespace on the calling thread

  std::string name_;
  std::string hostLink_;
  std::string hostAddress_;
  std::string peerAddress_;
};

}  // namespace tovan::testing
