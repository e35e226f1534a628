// Request building of the Forgejo calls: URL joining, headers, refusals,
// unparsable URLs and header values that could smuggle extra lines.
#include "forgejo/rest.h"

#include <string>

#include <gtest/gtest.h>

namespace tovan::forgejo {
namespace {

// Follows a Forgejo call from the joined URL through the built request to the refusal text,
// without needing a server. newGetRequest and newPostRequest check the URL and return an error for
// one that does not parse; header values are checked only later, in sendRequest. Exact messages
// are compared, so their wording is part of the contract. The requests are plain records whose
// headers are looked up by position here, which makes header order matter too.
TEST(ApiURL, TrimsEveryTrailingSlashOfTheBaseAndOneLeadingSlashOfThePath) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://h", "repos/o/r/pulls", "https://h/api/v1/repos/o/r/pulls"},
      {"https://h///", "repos/o/r/pulls", "https://h/api/v1/repos/o/r/pulls"},
      {"https://h/", "/repos/o/r", "https://h/api/v1/repos/o/r"},
      {"https://h", "//repos", "https://h/api/v1//repos"},
      {"https://h:3000", "repos/o/r/pulls?state=all&limit=20", "https://h:3000/api/v1/repos/o/r/pulls?state=all&limit=20"},
  };
  // Only one slash is taken off the path: "//repos" keeps its second one and gives /api/v1//repos.
  // A port and a query string pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(apiURL(c.base, c.path), c.want) << c.base << " " << c.path;
  EXPECT_EQ(httpsBase("forge.example"), "https://forge.example");
}

TEST(NewPostRequest, CarriesBodyAndTheThreeHeaders) {
  auto request = newPostRequest("https://h/api/v1/repos/o/r/pulls", "secret", R"({"a":1})");
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "https://h/api/v1/repos/o/r/pulls");
  EXPECT_EQ(request->body, R"({"a":1})");
  ASSERT_EQ(request->headers.size(), 3u);
  EXPECT_EQ(request->headers[0].name, "Authorization");
  EXPECT_EQ(request->headers[0].value, "token secret");
  EXPECT_EQ(request->headers[1].name, "Content-Type");
  EXPECT_EQ(request->headers[1].value, "application/json");
  EXPECT_EQ(request->headers[2].name, "Accept");
  EXPECT_EQ(request->headers[2].value, "application/json");

  // A GET has no body and thus no Content-Type, so Accept moves up from position 2 to position 1.
  auto get = newGetRequest("https://h/api/v1/x", "secret");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->method, "GET");
  ASSERT_EQ(get->headers.size(), 2u);
  EXPECT_EQ(get->headers[1].name, "Accept");
}

TEST(NewPostRequest, FailsOnlyForUnparsableURLs) {
  // The message repeats the URL in quotes, with a line break shown as \n, and then names the
  // offending piece: the port with its colon, or the escape as far as it goes, such as %4 with its
  // second digit missing.
  struct Case {
    std::string url, message;
  } cases[] = {
      {"https://h\n/x", "parse \"https://h\\n/x\": net/url: invalid control character in URL"},
      {"https://h:abc/x", "parse \"https://h:abc/x\": invalid port \":abc\" after host"},
      {"https://bad host/x", "parse \"https://bad host/x\": invalid character \" \" in host name"},
      {"https://h/x%zz", "parse \"https://h/x%zz\": invalid URL escape \"%zz\""},
      {"https://h/x%4", "parse \"https://h/x%4\": invalid URL escape \"%4\""},
      {"://h/x", "parse \"://h/x\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto request = newPostRequest(c.url, "t", "{}");
    ASSERT_FALSE(request.ok()) << c.url;
    EXPECT_EQ(request.error().message(), c.message);
  }
  // The checks must not catch too much: an address in brackets with a port, a valid %20 and a
  // doubled slash in the path are all accepted.
  for (std::string ok : {"https://127.0.0.1:8443/api/v1/x", "https://[::1]:3000/a%20b", "https://h//api/v1/x"}) {
    EXPECT_TRUE(newPostRequest(ok, "t", "{}").ok()) << ok;
  }
}

TEST(SendRequest, RefusesHeaderValuesWithLineBreaksWithoutEchoingThem) {
  // Building succeeds with this token; the line break is noticed only on sending.
  auto request = newGetRequest("https://127.0.0.1:1/x", "tok\r\nX-Evil: 1");
  ASSERT_TRUE(request.ok());
  auto response = sendRequest(*request, std::chrono::milliseconds(100));
  ASSERT_FALSE(response.ok());
  // The error names the header but not its value, which would put the token into logs and
  // terminals.
  EXPECT_EQ(response.error().message(),
            "Get \"https://127.0.0.1:1/x\": net/http: invalid header field value for \"Authorization\"");
}

TEST(Refusal, NamesTheStatusAndTheTrimmedBody) {
  // White space is trimmed at both ends of the body. With an empty body the text still ends in a
  // colon and a space.
  EXPECT_EQ(refusal(404, "\n {\"message\":\"nope\"} \r\n").message(), "Forgejo returned HTTP 404: {\"message\":\"nope\"}");
  EXPECT_EQ(refusal(500, "").message(), "Forgejo returned HTTP 500: ");
}

TEST(ForgejoTimeout, DefaultsToFifteenSeconds) {
  // The default cannot be observed while the variable is set, so the test steps aside.
  if (std::getenv("TOVAN_TEST_FORGEJO_TIMEOUT") != nullptr) GTEST_SKIP() << "overridden in this environment";
  EXPECT_EQ(forgejoTimeout(), std::chrono::seconds(15));
}

}  // namespace
}  // namespace tovan::forgejo
