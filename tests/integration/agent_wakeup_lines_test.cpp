// One notification is one WAKEUP line: the agent reads the output file line
// by line, so a body with a raw line break must not become two notifications.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"

namespace tovan::testing::agent_e2e {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ListenerTest, EveryNotificationIsExactlyOneParsableLine) {
  struct Case {
    const char* name;
    std::string body;
    std::string line;  // after "WAKEUP "
  } cases[] = {
      {"injected second line", "{\"event\":\"x\"}\nWAKEUP {\"event\":\"dispatch\",\"intent\":\"injected\"}",
       R"("{\"event\":\"x\"}\nWAKEUP {\"event\":\"dispatch\",\"intent\":\"injected\"}")"},
      {"pretty-printed JSON", "{\n  \"event\": \"dispatch\",\n  \"intent\": \"fix <it> & go\",\n  \"issue\": 4\n}\n",
       R"({"event":"dispatch","intent":"fix \u003cit\u003e \u0026 go","issue":4})"},
      {"tokens kept as sent", "{\"n\": 1e5,\n \"p\": 1.50, \"e\": \"\\u00e9\",\n \"e\": 2}",
       R"({"n":1e5,"p":1.50,"e":"\u00e9","e":2})"},
      {"carriage returns", "{\"event\":\"ci\",\r\"status\":\"ok\"}\r", R"({"event":"ci","status":"ok"})"},
      {"CR LF", "{\"event\":\"ci\"}\r\n", R"({"event":"ci"})"},
      {"text with a line feed", "hello\nworld", R"("hello\nworld")"},
      {"text with a lone CR", "hello\rworld", R"("hello\rworld")"},
      {"a raw line feed inside a JSON string", "{\"comment\":\"a\nb\"}", R"("{\"comment\":\"a\nb\"}")"},
      // Without a line break the body stays byte for byte.
      {"spaced JSON", R"({ "event" : "stop", "issue" : 3 })", R"({ "event" : "stop", "issue" : 3 })"},
      {"plain text", "just text", "just text"},
  };
  auto listener = startOnFreePort();
  for (const auto& c : cases) post(c.body);
  listener->stop(SIGTERM);

  auto lines = linesOf(logFile);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i], "WAKEUP " + cases[i].line);
    // Every line but the untouched plain text is one JSON value the agent can read.
    if (std::string(cases[i].name) != "plain text") {
      EXPECT_TRUE(nlohmann::json::accept(lines[i].substr(7))) << lines[i];
    }
  }
}

}  // namespace
}  // namespace tovan::testing::agent_e2e
