// Tests of HttpClient against real loopback servers (plain and TLS).
#include "core/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/scoped_env.h"
#include "support/stand_in_server.h"
#include "support/test_ca.h"

namespace tovan {
namespace {

using testing::RecordedRequest;
using testing::Scheme;
using testing::ScopedEnv;
using testing::StandInResponse;
using testing::StandInServer;
using testing::TestCA;
using namespace std::chrono_literals;

// Takes the body before the headers, the reverse of the order in which HttpRequest is filled, so
// that a test with a body and no headers can leave the last argument out.
HttpRequest request(std::string method, std::string url, std::string body = "",
                    std::vector<HttpHeader> headers = {}) {
  return HttpRequest{std::move(method), std::move(url), std::move(headers), std::move(body)};
}

// The location may be a path such as "/final" or an absolute URL; the tests below use both. X-Hop
// marks the intermediate answer, which lets RedirectsChangeMethodLikeGo show that its headers do
// not end up in the final response.
StandInResponse redirectTo(int status, std::string location) {
  return StandInResponse{status, {{"Location", std::move(location)}, {"X-Hop", "redirect"}}, ""};
}

TEST(HttpClient, ReadsStatusHeadersAndBody) {
  StandInServer server;
  server.on("GET", "/thing", [](const RecordedRequest&) {
    return StandInResponse{201, {{"Content-Type", "application/json"}, {"X-Custom", "yes"}}, "{\"a\":1}"};
  });
  server.start();
  // The query has to reach the server undecoded: %20 is expected back as %20 and not as a space.
  auto res = HttpClient().send(request("GET", server.baseURL() + "/thing?x=1&y=%20"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"a\":1}");
  // Header lookup ignores case. An absent header reads as an empty string, so header() alone
  // cannot tell a missing header from an empty one.
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(res->header("X-CUSTOM"), "yes");
  EXPECT_EQ(res->header("X-Absent"), "");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/thing");
  EXPECT_EQ(got[0].query, "x=1&y=%20");
}

TEST(HttpClient, SendsOnlyTheCallersHeaders) {
  StandInServer server;
  server.on("*", "/h", StandInServer::reply(200));
  server.start();
  HttpClient client;
  ASSERT_TRUE(client.send(request("POST", server.baseURL() + "/h", "{}",
                                  {{"Authorization", "token abc"}, {"Content-Type", "application/json"}}))
                  .ok());
  // Some libcurl releases add "Expect: 100-continue" by themselves once a POST body passes 1024
  // bytes, so this body is made large enough to bring that out. It is also sent without a
  // Content-Type, to catch a default form type.
  ASSERT_TRUE(client.send(request("POST", server.baseURL() + "/h", std::string(5000, 'x'))).ok());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("authorization"), "token abc");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Accept"), "");  // no "*/*" from curl
  EXPECT_EQ(got[1].header("Content-Type"), "");  // no form type from curl
  EXPECT_EQ(got[1].header("Expect"), "");
  EXPECT_EQ(got[1].body.size(), 5000u);
}

// An empty method is sent as GET. POST and PATCH announce an empty body with Content-Length 0,
// while GET, DELETE and OPTIONS without a body send no such header. A DELETE that does have a body
// announces it: {"url":1} is 9 bytes long.
TEST(HttpClient, EachMethodArrivesWithItsBody) {
  StandInServer server;
  server.on("*", "/m", StandInServer::reply(200, "answer"));
  server.start();
  struct Case {
    std::string method;
    std::string body;
    std::string expectedMethod;
    std::string expectedLength;  // Content-Length header as received
  };
  const std::vector<Case> cases = {
      {"GET", "", "GET", ""},         {"", "", "GET", ""},
      {"POST", "p", "POST", "1"},     {"POST", "", "POST", "0"},
      {"PUT", "{}", "PUT", "2"},      {"PATCH", "", "PATCH", "0"},
      {"DELETE", "", "DELETE", ""},   {"DELETE", "{\"url\":1}", "DELETE", "9"},
      {"OPTIONS", "", "OPTIONS", ""},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Forgets the requests of the earlier cases but keeps the handler, so the single recorded
    // request below belongs to this case.
    server.clear();
    auto res = client.send(request(c.method, server.baseURL() + "/m", c.body));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "answer");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.expectedMethod);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Content-Length"), c.expectedLength);
  }
}

// The answer to a HEAD announces the length a GET would have had, 12 for "ignored body", and no
// bytes follow. A client that waited for those 12 bytes would run into its 5 s limit instead of
// returning 200.
TEST(HttpClient, HeadReadsNoBody) {
  StandInServer server;
  server.on("HEAD", "/h", StandInServer::reply(200, "ignored body", "text/plain"));
  server.start();
  auto res = HttpClient(5s).send(request("HEAD", server.baseURL() + "/h"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->header("Content-Length"), "12");
}

TEST(HttpClient, AnyStatusIsAResult) {
  StandInServer server;
  server.on("GET", "/err", StandInServer::reply(500, "boom\n", "text/plain"));
  server.start();
  HttpClient client;
  auto res = client.send(request("GET", server.baseURL() + "/err"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "boom\n");
  auto missing = client.send(request("GET", server.baseURL() + "/nothing-here"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

// 301, 302 and 303 turn POST, PUT and DELETE into a GET without a body in the cases below, while
// HEAD stays HEAD. 307 and 308 repeat the method and the body: a POST of "payload" answered with
// 307 arrives at /final as a POST of "payload". Location is a bare path here, so it is resolved
// against the URL of the request.
TEST(HttpClient, RedirectsChangeMethodLikeGo) {
  StandInServer server;
  server.on("*", "/final", [](const RecordedRequest&) {
    return StandInResponse{200, {{"X-Final", "yes"}}, "done"};
  });
  for (int code : {301, 302, 303, 307, 308}) {
    server.on("*", "/r" + std::to_string(code), [code](const RecordedRequest&) { return redirectTo(code, "/final"); });
  }
  server.start();
  struct Case {
    std::string method;
    int code;
    std::string finalMethod;
    bool bodyKept;
  };
  const std::vector<Case> cases = {
      {"POST", 301, "GET", false},  {"POST", 302, "GET", false},  {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},   {"DELETE", 302, "GET", false}, {"GET", 302, "GET", false},
      {"HEAD", 301, "HEAD", false}, {"POST", 307, "POST", true},  {"PUT", 308, "PUT", true},
      {"PATCH", 307, "PATCH", true},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    server.clear();
    // GET and HEAD start without a body, which is why their rows can say bodyKept = false and
    // expect an empty one at the end.
    const std::string body = c.method == "HEAD" || c.method == "GET" ? "" : "payload";
    auto res = client.send(request(c.method, server.baseURL() + "/r" + std::to_string(c.code), body,
                                   {{"Authorization", "token same-host"}}));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("X-Final"), "yes");
    EXPECT_EQ(res->header("X-Hop"), "");  // headers are the final response's
    auto got = server.requests();
    // One request for the redirect and one for its target. The size is asserted before got[1] is
    // read, since indexing past the end of a vector is undefined.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, "/final");
    EXPECT_EQ(got[1].method, c.finalMethod);
    EXPECT_EQ(got[1].body, c.bodyKept ? body : "");
    EXPECT_EQ(got[1].header("Authorization"), "token same-host");
  }
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherHost) {
  StandInServer target;
  target.on("GET", "/landing", StandInServer::reply(200, "ok"));
  target.start();
  StandInServer origin;
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/landing";
  origin.on("GET", "/go", [&](const RecordedRequest&) { return redirectTo(302, elsewhere); });
  origin.start();
  // The third field of HttpHeader marks a header as a credential. Authorization is dropped on the
  // way to the other host without that mark, X-Api-Key because of it, and X-Other, which has no
  // mark, travels on.
  auto res = HttpClient().send(request("GET", origin.baseURL() + "/go", "",
                                       {{"Authorization", "token secret"},
                                        {"X-Api-Key", "key-secret", true},
                                        {"X-Other", "kept"}}));
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Shows that the key did go out on the first hop. Without this check, its absence at the target
  // could just as well mean that it was never sent.
  EXPECT_EQ(origin.requests().at(0).header("X-Api-Key"), "key-secret");
  auto got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "");
  EXPECT_EQ(got[0].header("X-Api-Key"), "");
  EXPECT_EQ(got[0].header("X-Other"), "kept");
}

// The origin is scheme, host and port: a redirect from HTTPS to plain HTTP
// on the same host, or to another port, gets no credentials; an absolute
// URL of the very same origin keeps them.
TEST(HttpClient, CredentialsFollowARedirectOnlyWithinTheirOrigin) {
  // The HTTPS servers use a certificate of the test CA, so its file has to be named before the
  // first request. SSL_CERT_DIR is unset to keep a directory from the outer environment out of the
  // test.
  ScopedEnv env;
  env.set("SSL_CERT_FILE", TestCA::get().caFile());
  env.unset("SSL_CERT_DIR");
  StandInServer plain;
  plain.on("GET", "/landing", StandInServer::reply(200, "ok"));
  plain.start();
  StandInServer otherTLS(Scheme::Https);
  otherTLS.on("GET", "/landing", StandInServer::reply(200, "ok"));
  otherTLS.start();
  StandInServer origin(Scheme::Https);
  origin.on("GET", "/to-http", [&](const RecordedRequest&) { return redirectTo(302, plain.baseURL() + "/landing"); });
  origin.on("GET", "/to-port", [&](const RecordedRequest&) {
    return redirectTo(307, otherTLS.baseURL() + "/landing");
  });
  // The handler reads origin.port() when a request comes in, not when it is registered, so it can
  // be set up before start().
  origin.on("GET", "/to-self", [&](const RecordedRequest&) {
    return redirectTo(302, "https://127.0.0.1:" + std::to_string(origin.port()) + "/landing");
  });
  origin.on("GET", "/landing", StandInServer::reply(200, "ok"));
  origin.start();

  const std::vector<HttpHeader> secrets = {{"Authorization", "token secret"}, {"X-Api-Key", "key-secret", true}};
  for (const char* path : {"/to-http", "/to-port", "/to-self"}) {
    auto res = HttpClient(10s).send(request("GET", origin.baseURL() + path, "", secrets));
    ASSERT_TRUE(res.ok()) << path << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << path;
  }
  // A count of one proves that the redirect was followed, and the empty headers prove that it was
  // followed without the credentials. The step to plain changes the scheme and the port, the step
  // to otherTLS the port alone.
  for (StandInServer* elsewhere : {&plain, &otherTLS}) {
    auto got = elsewhere->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Authorization"), "");
    EXPECT_EQ(got[0].header("X-Api-Key"), "");
  }
  // By now origin has recorded four requests, three of them first hops, so the count is taken for
  // /landing alone.
  auto same = origin.requestsTo("/landing");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("Authorization"), "token secret");
  EXPECT_EQ(same[0].header("X-Api-Key"), "key-secret");
}

// A body bound cuts the read off at the bound: the answer is an error, and
// the client does not hold more than the bound.
TEST(HttpClient, AnAnswerBodyPastTheBoundIsAnError) {
  StandInServer server;
  server.on("GET", "/big", StandInServer::reply(200, std::string(100000, 'x')));
  server.on("GET", "/fits", StandInServer::reply(200, std::string(4096, 'y')));
  server.start();
  // The second argument is the largest body accepted, in bytes. The bound itself still fits: 4096
  // bytes pass, 100000 do not. The client built without it further down reads the same 100000
  // bytes in full.
  const HttpClient bounded(10s, 4096);
  auto big = bounded.send(request("GET", server.baseURL() + "/big"));
  ASSERT_FALSE(big.ok());
  // Errors have the form method, quoted URL, reason, with the method written as Get and not GET.
  // The other tests of failures in this file rely on the same form.
  EXPECT_EQ(big.error().message(), "Get \"" + server.baseURL() + "/big\": response body exceeds 4096 bytes");
  auto fits = bounded.send(request("GET", server.baseURL() + "/fits"));
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 4096u);
  // The same client goes on working after a cut-off answer.
  auto again = bounded.send(request("GET", server.baseURL() + "/fits"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto unbounded = HttpClient(10s).send(request("GET", server.baseURL() + "/big"));
  ASSERT_TRUE(unbounded.ok());
  EXPECT_EQ(unbounded->body.size(), 100000u);
}

TEST(HttpClient, HeaderValueWithLineBreakIsRefusedBeforeSending) {
  StandInServer server;
  server.on("*", "/x", StandInServer::reply(200, "ok"));
  server.start();
  // Covers CR LF, a lone LF and a NUL byte. The last string needs its explicit length of 3: built
  // from the literal alone it would end at the NUL and become the valid value "a".
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto res = HttpClient().send(request("POST", server.baseURL() + "/x", "{}", {{"X-Api-Key", "s3cret" + value}}));
    ASSERT_FALSE(res.ok());
    // The message names the header but leaves its value out, since the value may be a credential.
    EXPECT_EQ(res.error().message(),
              "Post \"" + server.baseURL() + "/x\": net/http: invalid header field value for \"X-Api-Key\"");
  }
  // The values are checked before a request goes out, so the server has seen none of the three.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StopsAfterTenRedirects) {
  StandInServer server;
  server.on("GET", "/loop", [](const RecordedRequest&) { return redirectTo(302, "/loop"); });
  server.start();
  auto res = HttpClient().send(request("GET", server.baseURL() + "/loop"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + server.baseURL() + "/loop\": stopped after 10 redirects");
  // The first request plus ten followed redirects make eleven. The eleventh answer is a redirect
  // as well, and following it would be the eleventh hop, so the client gives up there without
  // sending a twelfth request.
  EXPECT_EQ(server.requests().size(), 11u);
}

// A redirect status without a Location gives the client nowhere to go. It is handed back like any
// other answer, status and body included, rather than turned into an error.
TEST(HttpClient, RedirectWithoutLocationIsTheAnswer) {
  StandInServer server;
  server.on("GET", "/nowhere", StandInServer::reply(302, "no location"));
  server.start();
  auto res = HttpClient().send(request("GET", server.baseURL() + "/nowhere"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "no location");
}

TEST(HttpClient, TimeOutNamesTheRequestAndNotTheToken) {
  StandInServer server;
  server.on("POST", "/slow", server.hang());
  server.start();
  const std::string url = server.baseURL() + "/slow";
  auto res = HttpClient(200ms).send(request("POST", url, "{}", {{"Authorization", "token SECRET-VALUE"}}));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "Post \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The exact comparison above already rules the token out. This check keeps its meaning if the
  // wording of the message is changed one day.
  EXPECT_EQ(res.error().message().find("SECRET-VALUE"), std::string::npos);
}

TEST(HttpClient, WithoutTimeOutWaitsForASlowAnswer) {
  StandInServer server;
  server.on("GET", "/slow", server.hang(StandInResponse{200, {}, "late"}));
  server.start();
  // Releases the answer 300 ms after the request has arrived. Waiting for the request first makes
  // the delay count from its arrival, however long the client took to connect.
  std::thread releaser([&] {
    server.waitForRequests(1);
    std::this_thread::sleep_for(300ms);
    server.release();
  });
  auto res = HttpClient(HttpClient::kNoTimeout).send(request("GET", server.baseURL() + "/slow"));
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  releaser.join();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "late");
}

// Covers a connection that is refused, a text that is no URL and a scheme the client does not
// speak. Only the start of the message is fixed, such as Delete "<url>": for DELETE, and the
// reason after it is left open.
TEST(HttpClient, TransportFailuresNameMethodAndUrl) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/x";
  struct Case {
    std::string method;
    std::string url;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"GET", refused, "Get \"" + refused + "\": "},
      {"POST", refused, "Post \"" + refused + "\": "},
      {"DELETE", refused, "Delete \"" + refused + "\": "},
      {"PATCH", refused, "Patch \"" + refused + "\": "},
      {"GET", "not a url", "Get \"not a url\": "},
      {"GET", "ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto res = HttpClient(2s).send(request(c.method, c.url, "", {{"Authorization", "token SECRET-VALUE"}}));
    ASSERT_FALSE(res.ok());
    const std::string message = res.error().message();
    // rfind with position 0 can match at the very start alone, so this is a "starts with" check.
    // The size check after it demands that a reason follows the prefix.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), c.prefix.size()) << message;
    EXPECT_EQ(message.find("SECRET-VALUE"), std::string::npos) << message;
  }
}

TEST(HttpClient, TrustsTheCertificateAuthorityOfSslCertFile) {
  StandInServer server(Scheme::Https);
  server.on("GET", "/secure", StandInServer::reply(200, "tls ok"));
  server.start();
  // Built before SSL_CERT_FILE is set, so the test passes only if the client looks the variable up
  // later than in its constructor.
  HttpClient client(5s);
  {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", TestCA::get().caFile()).unset("SSL_CERT_DIR");
    // The certificate has to be valid for the address as well as for the name, since both are
    // verified against the host in the URL.
    for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
      auto res = client.send(request("GET", "https://" + host + ":" + std::to_string(server.port()) + "/secure"));
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->body, "tls ok");
    }
  }
  {
    // Without it the test CA is unknown and the handshake must fail.
    ScopedEnv env;
    env.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
    // A new client, so that a connection kept open by the first one cannot take the place of a
    // fresh handshake.
    auto res = HttpClient(5s).send(request("GET", server.baseURL() + "/secure"));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message().rfind("Get \"" + server.baseURL() + "/secure\": ", 0), 0u);
  }
  // The two requests are those of the first block. The failed handshake ended before any HTTP was
  // sent, so it left no record.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, ProxyFromEnvironmentExceptForLoopback) {
  StandInServer proxy;
  // A plain HTTP request through a proxy carries the whole URL as its target, hence the handler's
  // name. Names under .invalid are reserved and do not resolve, so an answer can come through the
  // proxy alone.
  proxy.on("*", "http://example.invalid/through-proxy", StandInServer::reply(200, "via proxy"));
  proxy.start();
  StandInServer direct;
  direct.on("GET", "/direct", StandInServer::reply(200, "direct"));
  direct.start();
  ScopedEnv env;
  // With NO_PROXY and no_proxy unset, the exception for loopback has to come from the client
  // itself and not from the environment.
  env.set("http_proxy", proxy.baseURL()).unset("NO_PROXY").unset("no_proxy");
  HttpClient client(5s);
  auto viaProxy = client.send(request("GET", "http://example.invalid/through-proxy"));
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().message();
  EXPECT_EQ(viaProxy->body, "via proxy");
  auto loopback = client.send(request("GET", direct.baseURL() + "/direct"));
  ASSERT_TRUE(loopback.ok()) << loopback.error().message();
  EXPECT_EQ(loopback->body, "direct");
  // Had the loopback request gone through the proxy too, this count would be 2.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, ReusesConnectionsAndServesManyThreads) {
  // A keep-alive server that notes the client port of every request.
  httplib::Server server;
  // Guards clientPorts, which the server's worker threads fill in parallel. A new client port
  // stands for a new connection.
  std::mutex mu;
  std::set<int> clientPorts;
  std::atomic<int> served{0};
  server.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      clientPorts.insert(req.remote_port);
    }
    ++served;
    res.set_content(req.get_header_value("X-N"), "text/plain");
  });
  server.set_tcp_nodelay(true);
  // Bound before the serving thread starts, so that the port is known here and can go into the
  // URL.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/n";

  HttpClient client(10s);
  for (int i = 0; i < 5; ++i) {
    auto res = client.send(request("GET", url, "", {{"X-N", std::to_string(i)}}));
    ASSERT_TRUE(res.ok()) << res.error().message();
  }
  EXPECT_EQ(clientPorts.size(), 1u) << "sequential requests should share one connection";

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Gives each request of the six threads its own number, for instance 307 for i = 7 in
        // thread 3. The server echoes it, so an answer handed to the wrong thread counts as wrong.
        std::string n = std::to_string(t * 100 + i);
        auto res = client.send(request("GET", url, "", {{"X-N", n}}));
        if (!res.ok() || res->body != n) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  // listen_after_bind() returns once the server is stopped, so stop() has to come before the join.
  server.stop();
  serving.join();
  EXPECT_EQ(wrong.load(), 0);
  // 5 sequential requests plus 6 threads with 20 each: none lost, and none sent twice.
  EXPECT_EQ(served.load(), 125);
}

}  // namespace
}  // namespace tovan
