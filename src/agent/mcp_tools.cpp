// The tool table of `agent mcp` and the call of one tool (see mcp_tools.h).
#include "agent/mcp_tools.h"

#include <algorithm>
#include <chrono>

#include "agent/mcp_stdio.h"
#include "agent/mcp_wakeup_wait.h"

namespace tovan::agent {

namespace {

// Describes each tool once in a table and derives the rest from it: the schemas a client sees, the
// check of its arguments and the command line that does the work. A call is checked against the
// table, turned into command words and run with standard output captured; the printed text then
// becomes the structured result in the form the table names. wakeup_wait is the exception: it has
// no command and goes to the waiter. The table is built on first use and stays unchanged, so
// pointers into it remain valid.
constexpr int kDefaultWaitSeconds = 60;
constexpr int kMaxWaitSeconds = 600;

enum class Type { String, Integer, Boolean, StringList };
// A positional goes after "--" as a bare word; a flag is written as --name or --name=value.
enum class Place { Flag, Positional };

// The table fills this by position, so a field added in the middle would shift the values of the
// entries after it. The name is both the JSON property and, through kebab(), the command's flag,
// so it has to match the flag the command declares.
struct Param {
  std::string name;  // snake case; the flag is the same in kebab case
  Type type;
  Place place = Place::Flag;
  bool required = false;
  std::string description;
  // checkArguments does not enforce these. The one tool that sets them, wakeup_wait, has its range
  // tested in Toolbox::call.
  std::optional<int> minimum, maximum, byDefault;  // shown in the schema
};

// What the command prints, and how it becomes structuredContent.
enum class Output {
  Text,          // {"output": <text>}
  JsonDocument,  // the --json document; a list goes under `listKey`
  KeyValues,     // "key=value" lines as an object (slot-info)
};

// Also filled by position. An entry has to agree with itself: `output` must fit what the command
// prints, and `outputSchema` must describe what Toolbox::call makes of that.
struct Tool {
  std::string name;
  std::string description;
  std::vector<std::string> command;  // words after "tovan"
  std::vector<Param> params;
  Output output = Output::Text;
  // The key a --json list goes under; may depend on the arguments.
  std::function<std::string(const Json& arguments)> listKey;
  OrderedJson outputSchema;
  // Whether this call adds --json (ci logs prints log text with --logs).
  std::function<bool(const Json& arguments)> wantsJson = [](const Json&) { return true; };
};

// Only the description differs between uses. When the argument is left out no flag is passed, and
// the command applies its own default.
Param host(const std::string& what) { return {"host", Type::String, Place::Flag, false, what + " host name (default: the deployment's)"}; }
// The same defaults as the commands' --repo.
Param repoFlag() {
  return {"repo", Type::String, Place::Flag, false,
          "repository as owner/name (default: $TOVAN_REPO, else inferred from the worktree's origin remote)"};
}
// For commands whose --repo default is a fixed repository and not the worktree's remote. The text
// only informs the client and sets no value.
Param fixedRepoFlag() {
  return {"repo", Type::String, Place::Flag, false, "repository as owner/name (default: $TOVAN_REPO, else ozrick/tovan)"};
}

// The "required" key is left out when the list is empty, so a schema without mandatory properties
// does not carry an empty array.
OrderedJson objectSchema(OrderedJson properties, std::vector<std::string> required = {}) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// Must match the {"output": ...} object that Toolbox::call builds for text tools.
OrderedJson textOutput() { return objectSchema({{"output", {{"type", "string"}}}}, {"output"}); }
// `key` has to be the name that the tool's listKey returns, or the result would not fit the schema
// it is announced with.
OrderedJson listOutput(const std::string& key) {
  return objectSchema({{key, {{"type", "array"}, {"items", {{"type", "object"}}}}}}, {key});
}

// Wraps a fixed name as a listKey function, for tools whose key does not depend on the arguments.
std::function<std::string(const Json&)> key(std::string name) {
  return [name](const Json&) { return name; };
}

// Shared by issue_view and pr_view. "comments" is not required, since it is asked for by a
// separate argument.
OrderedJson issueLikeOutput() {
  return objectSchema({{"number", {{"type", "integer"}}},
                       {"title", {{"type", "string"}}},
                       {"state", {{"type", "string"}}},
                       {"html_url", {{"type", "string"}}},
                       {"comments", {{"type", "array"}, {"items", {{"type", "object"}}}}}},
                      {"number", "title"});
}

const std::vector<Tool>& tools() {
  // Built on the first call and kept until the program ends. The order of the push_back calls is
  // the order in which Toolbox::list shows the tools.
  static const std::vector<Tool> table = [] {
    std::vector<Tool> t;
    // The command prints key=value lines. keyValues turns a value made of digits into a number,
    // which is how "port" comes to satisfy its integer schema.
    t.push_back({"slot_info",
                 "The slot this server runs in: its name (tovan-slot-N) and its wakeup listener's port. Fails "
                 "outside a slot worktree.",
                 {"agent", "slot-info"},
                 {},
                 Output::KeyValues,
                 {},
                 objectSchema({{"slot", {{"type", "string"}}}, {"port", {{"type", "integer"}}}}, {"slot", "port"})});
    // With issue 12, comments true and repo a/b, the command line becomes: issue view --comments
    // --repo=a/b --json -- 12. listKey is empty here because the command is expected to print an
    // object.
    t.push_back({"issue_view",
                 "Read a Forgejo issue (title, state, body, author), optionally with its comments. Use it to learn "
                 "what an assigned issue asks for.",
                 {"issue", "view"},
                 {{"issue", Type::Integer, Place::Positional, true, "issue number"},
                  {"comments", Type::Boolean, Place::Flag, false, "also return the issue's comments"},
                  repoFlag(),
                  host("Forgejo")},
                 Output::JsonDocument,
                 {},
                 issueLikeOutput()});
    t.push_back({"comment",
                 "Post a comment on a Forgejo issue or pull request under the slot's own account. Use it to answer "
                 "the person who asked or to report progress.",
                 {"comment"},
                 {{"issue", Type::Integer, Place::Positional, true, "issue or pull-request number"},
                  {"body", Type::String, Place::Flag, true, "comment text (Markdown)"},
                  repoFlag(),
                  host("Forgejo")},
                 Output::Text,
                 {},
                 textOutput()});
    // base and head are optional and have no default in the table; when left out they are not
    // passed on, and the command chooses.
    t.push_back({"pr_create",
                 "Open a pull request from a pushed branch (default: the worktree's current branch) under the "
                 "slot's own account. Report it with agent_opened_pr afterwards.",
                 {"pr", "create"},
                 {{"title", Type::String, Place::Flag, true, "pull-request title"},
                  {"body", Type::String, Place::Flag, false, "pull-request description (Markdown)"},
                  {"base", Type::String, Place::Flag, false, "base branch (default: main)"},
                  {"head", Type::String, Place::Flag, false, "head branch (default: the current branch)"},
                  repoFlag(),
                  host("Forgejo")},
                 Output::Text,
                 {},
                 textOutput()});
    // The command prints a bare list, which is placed under "pull_requests" because
    // structuredContent has to be an object.
    t.push_back({"pr_list",
                 "List the repository's pull requests (number, title, state, branches, author), newest first.",
                 {"pr", "list"},
                 {{"state", Type::String, Place::Flag, false, "open (default), closed or all"},
                  {"limit", Type::Integer, Place::Flag, false, "most pull requests to return (default 20)"},
                  repoFlag(),
                  host("Forgejo")},
                 Output::JsonDocument,
                 key("pull_requests"),
                 listOutput("pull_requests")});
    t.push_back({"pr_view",
                 "Read one pull request (title, state, body, branches, mergeability), optionally with its "
                 "comments. Use it to follow review feedback.",
                 {"pr", "view"},
                 {{"number", Type::Integer, Place::Positional, true, "pull-request number"},
                  {"comments", Type::Boolean, Place::Flag, false, "also return the comments"},
                  repoFlag(),
                  host("Forgejo")},
                 Output::JsonDocument,
                 {},
                 issueLikeOutput()});
    t.push_back({"pr_merge",
                 "Merge a pull request. Only when the task says to merge.",
                 {"pr", "merge"},
                 {{"number", Type::Integer, Place::Positional, true, "pull-request number"},
                  {"style", Type::String, Place::Flag, false, "merge, squash (default) or rebase"},
                  repoFlag(),
                  host("Forgejo")},
                 Output::Text,
                 {},
                 textOutput()});
    // Built as a variable because wantsJson has to be replaced afterwards. The schema requires
    // none of its three keys, since a call returns just one: "runs", "tasks" or, with logs,
    // "output". With run 12 a list goes under "tasks"; with run 0 or no run it goes under "runs".
    Tool ci{"ci_logs",
            "CI runs of a branch or pull request, the tasks of one run (run), or with logs and task the log "
            "text of a failed job. Use it to find out why CI failed.",
            {"ci", "logs"},
            {{"pr", Type::Integer, Place::Flag, false, "pull-request number whose branch's runs to list"},
             {"branch", Type::String, Place::Flag, false, "branch whose runs to list (push-event runs only)"},
             {"run", Type::Integer, Place::Flag, false, "run index (the user-visible number): list its tasks"},
             {"task", Type::Integer, Place::Flag, false, "task (job) ID"},
             {"logs", Type::Boolean, Place::Flag, false, "return the log text of the selected task(s)"},
             fixedRepoFlag(),
             host("Forgejo"),
             {"namespace", Type::String, Place::Flag, false, "Kubernetes namespace of the Forgejo pod"},
             {"deployment", Type::String, Place::Flag, false, "deployment name for kubectl exec"},
             {"container", Type::String, Place::Flag, false, "container name inside the pod"},
             {"log_prefix", Type::String, Place::Flag, false, "path prefix of the action logs in the pod"}},
            Output::JsonDocument,
            [](const Json& a) { return a.value("run", 0LL) != 0 ? std::string("tasks") : std::string("runs"); },
            objectSchema({{"runs", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                          {"tasks", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                          {"output", {{"type", "string"}}}})};
    // With logs set, --json is not passed. Toolbox::call asks the same function again when it
    // reads the output, so the text is not parsed as JSON and ends up under "output".
    ci.wantsJson = [](const Json& a) { return !a.value("logs", false); };
    t.push_back(std::move(ci));
    t.push_back({"workflow_list",
                 "List the repository's workflow files (.forgejo/workflows), the names workflow_dispatch takes.",
                 {"ci", "workflow", "list"},
                 {fixedRepoFlag(), host("Forgejo")},
                 Output::Text,
                 {},
                 textOutput()});
    // The file name is a positional, so it follows "--": ref v1 and ci.yml give ci workflow run
    // --ref=v1 -- ci.yml.
    t.push_back({"workflow_dispatch",
                 "Start a workflow by hand (workflow_dispatch) on a branch, tag or commit.",
                 {"ci", "workflow", "run"},
                 {{"workflow_file", Type::String, Place::Positional, true, "workflow file name, such as ci.yml"},
                  {"ref", Type::String, Place::Flag, false, "git ref to run on (default: main)"},
                  fixedRepoFlag(),
                  host("Forgejo")},
                 Output::Text,
                 {},
                 textOutput()});
    t.push_back({"codesearch_repos",
                 "List the repositories the code-search server (Sourcebot) has indexed.",
                 {"codesearch", "repos"},
                 {host("Sourcebot")},
                 Output::JsonDocument,
                 key("repos"),
                 listOutput("repos")});
    // `repo` takes a list and repeats the flag, so ["a/b", "c/d"] becomes --repo=a/b --repo=c/d.
    // An empty list passes nothing, the same as leaving it out.
    t.push_back({"codesearch_search",
                 "Search code across the indexed repositories (Sourcebot query syntax). Use it to find where "
                 "something is defined or used beyond this worktree.",
                 {"codesearch", "search"},
                 {{"query", Type::String, Place::Positional, true, "search query"},
                  {"repo", Type::StringList, Place::Flag, false,
                   "restrict the search to these repositories (default: every indexed repository, not $TOVAN_REPO)"},
                  {"files", Type::Integer, Place::Flag, false, "most files to return (default 10)"},
                  {"matches", Type::Integer, Place::Flag, false, "most matching chunks per file (default 5)"},
                  {"context", Type::Integer, Place::Flag, false, "lines of context around each match"},
                  host("Sourcebot")},
                 Output::JsonDocument,
                 {},
                 objectSchema({{"files", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                               {"isSearchExhaustive", {{"type", "boolean"}}},
                               {"stats", {{"type", "object"}}}},
                              {"files"})});
    t.push_back({"matrix_send",
                 "Send a chat message to a Matrix room as the slot's Matrix account.",
                 {"matrix-send"},
                 {{"room_id", Type::String, Place::Positional, true, "room ID, such as !abc:server"},
                  {"body", Type::String, Place::Flag, true, "message text"},
                  {"homeserver", Type::String, Place::Flag, false, "Matrix homeserver base URL"}},
                 Output::Text,
                 {},
                 textOutput()});
    t.push_back({"matrix_read",
                 "Read the latest messages of a Matrix room, oldest first.",
                 {"matrix-read"},
                 {{"room_id", Type::String, Place::Positional, true, "room ID, such as !abc:server"},
                  {"limit", Type::Integer, Place::Flag, false, "number of messages (default 50)"},
                  {"homeserver", Type::String, Place::Flag, false, "Matrix homeserver base URL"}},
                 Output::Text,
                 {},
                 textOutput()});
    t.push_back({"agent_done",
                 "Tell the dispatcher this slot has finished its assigned work, so it gets the next request. "
                 "Call it once, at the very end.",
                 {"agent", "done"},
                 {{"slot", Type::String, Place::Flag, false, "slot name (default: this worktree's)"},
                  {"dispatcher_url", Type::String, Place::Flag, false, "dispatcher base URL"}},
                 Output::Text,
                 {},
                 textOutput()});
    // dispatcher_url reaches the command as --dispatcher-url, while the number goes last as a
    // positional.
    t.push_back({"agent_opened_pr",
                 "Tell the dispatcher which pull request this slot opened, so later /claude comments on it come "
                 "back here. Call it right after pr_create.",
                 {"agent", "opened-pr"},
                 {{"pr", Type::Integer, Place::Positional, true, "pull-request number"},
                  {"slot", Type::String, Place::Flag, false, "slot name (default: this worktree's)"},
                  {"dispatcher_url", Type::String, Place::Flag, false, "dispatcher base URL"}},
                 Output::Text,
                 {},
                 textOutput()});
    // The command is empty because Toolbox::call handles this tool by name before it would build a
    // command line; renaming it here means changing that test too. The three numbers at the end of
    // the parameter are minimum, maximum and default.
    t.push_back({"wakeup_wait",
                 "Wait for notifications to this slot (dispatches, stops, comments, CI results, chat messages) "
                 "and return those that came since the previous call, oldest first; an empty list when none came "
                 "within the time-out.",
                 {},
                 {{"timeout_seconds", Type::Integer, Place::Flag, false, "longest wait in seconds (default 60, at most 600)",
                   0, kMaxWaitSeconds, kDefaultWaitSeconds}},
                 Output::JsonDocument,
                 {},
                 objectSchema({{"notifications", {{"type", "array"}}}}, {"notifications"})});
    return t;
  }();
  return table;
}

// The pointer leads into the static table, so callers may keep it; null means that no tool has
// this name.
const Tool* findTool(const std::string& name) {
  for (const auto& tool : tools()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// Gives the client the same names, types and required list that checkArguments later tests, so
// that both come from one set of Param entries.
OrderedJson inputSchema(const Tool& tool) {
  OrderedJson properties = OrderedJson::object();
  std::vector<std::string> required;
  for (const auto& p : tool.params) {
    OrderedJson property = OrderedJson::object();
    switch (p.type) {
      case Type::String: property["type"] = "string"; break;
      case Type::Integer: property["type"] = "integer"; break;
      case Type::Boolean: property["type"] = "boolean"; break;
      case Type::StringList:
        property["type"] = "array";
        property["items"] = OrderedJson{{"type", "string"}};
        break;
    }
    // An optional holding 0 is still set, so wakeup_wait's minimum of 0 does appear in the schema.
    if (p.minimum) property["minimum"] = *p.minimum;
    if (p.maximum) property["maximum"] = *p.maximum;
    if (p.byDefault) property["default"] = *p.byDefault;
    property["description"] = p.description;
    properties[p.name] = std::move(property);
    if (p.required) required.push_back(p.name);
  }
  OrderedJson schema = objectSchema(std::move(properties), required);
  // Tells the client what checkArguments enforces: a property outside the table is refused, not
  // ignored.
  schema["additionalProperties"] = false;
  return schema;
}

std::string kebab(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The article is part of the text because it completes "must be ..." in the error message.
const char* typeName(Type type) {
  switch (type) {
    case Type::String: return "a string";
    case Type::Integer: return "an integer";
    case Type::Boolean: return "a boolean";
    case Type::StringList: return "a list of strings";
  }
  return "";
}

// No conversion is attempted: "12" and 12.0 do not fit Integer, and null fits none of the types.
// An empty list does fit StringList.
bool fits(Type type, const Json& value) {
  switch (type) {
    case Type::String: return value.is_string();
    case Type::Integer: return value.is_number_integer();
    case Type::Boolean: return value.is_boolean();
    case Type::StringList:
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
  }
  return false;
}

// dump() would put quotes and escapes around a string, and those would reach the command as part
// of the value. The integer 12 becomes the text 12.
std::string scalarText(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Checks the arguments against the tool's parameters.
Error checkArguments(const Tool& tool, const Json& arguments) {
  // `arguments` has to be a JSON object, which McpServer::callTool makes sure of. Unknown names
  // and wrong types are reported first, missing properties after them, and the first problem found
  // ends the check.
  for (const auto& [name, value] : arguments.items()) {
    auto param = std::find_if(tool.params.begin(), tool.params.end(), [&](const Param& p) { return p.name == name; });
    if (param == tool.params.end()) return Error::make("unknown property \"" + name + "\"");
    if (!fits(param->type, value)) return Error::make("\"" + name + "\" must be " + typeName(param->type));
  }
  for (const auto& p : tool.params) {
    // Only presence counts here: an empty string for a required property passes and is left for
    // the command to judge.
    if (p.required && !arguments.contains(p.name)) return Error::make("missing required property \"" + p.name + "\"");
  }
  return {};
}

// Reads "slot=tovan-slot-3\nport=20003\n" as {"slot": "tovan-slot-3", "port": 20003}. Lines
// without "=" are skipped, and a repeated key keeps its last value.
OrderedJson keyValues(const std::string& text) {
  OrderedJson out = OrderedJson::object();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Without a final line feed the position jumps to the end of the text, so the last line is
    // still read and the loop then stops.
    start = nl == std::string::npos ? text.size() : nl + 1;
    // Cuts at the first "=", so the value itself may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    std::string v = line.substr(eq + 1);
    // At most 17 digits are converted, which always fits a long long, so std::stoll cannot throw
    // for range. Longer numbers, negative ones and empty values stay strings; "007" becomes 7.
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() < 18) {
      out[k] = std::stoll(v);
    } else {
      out[k] = v;
    }
  }
  return out;
}

}  // namespace

// The text is always present, while structuredContent is left out when there is none, as with
// failures. McpServer::callTool uses this for its own argument errors too, so they look like any
// other failed tool.
OrderedJson toolResultJson(const ToolResult& result) {
  OrderedJson out = OrderedJson::object();
  out["content"] = OrderedJson::array({OrderedJson{{"type", "text"}, {"text", result.text}}});
  if (result.structured) out["structuredContent"] = *result.structured;
  out["isError"] = result.isError;
  return out;
}

Toolbox::Toolbox(CommandRunner run, WakeupWaiter& waiter) : run_(std::move(run)), waiter_(waiter) {}

// Rebuilds the whole list from the table for each tools/list request, input schemas included.
OrderedJson Toolbox::list() const {
  OrderedJson out = OrderedJson::array();
  for (const auto& tool : tools()) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = inputSchema(tool);
    entry["outputSchema"] = tool.outputSchema;
    out.push_back(std::move(entry));
  }
  return out;
}

bool Toolbox::has(const std::string& name) const { return findTool(name) != nullptr; }

// Puts flags first and positionals last, whatever order the client sent them in: {"query": "-x",
// "files": 3} for codesearch_search gives codesearch search --files=3 --json -- -x.
Result<std::vector<std::string>> Toolbox::commandLine(const std::string& name, const Json& arguments) const {
  const Tool* tool = findTool(name);
  if (tool == nullptr) return Error::make("unknown tool " + name);
  // Checked here as well as in call(), because the conversions below rely on each value having its
  // declared type.
  if (auto err = checkArguments(*tool, arguments)) return err;
  std::vector<std::string> args = tool->command;
  std::vector<std::string> positionals;
  // Walks the table and not the arguments, so several positionals would come out in the order the
  // command expects.
  for (const auto& p : tool->params) {
    auto it = arguments.find(p.name);
    // An argument that was left out adds no word, which leaves the default to the command.
    if (it == arguments.end()) continue;
    if (p.place == Place::Positional) {
      positionals.push_back(scalarText(*it));
    } else if (p.type == Type::Boolean) {
      // False adds nothing, so it means the same as leaving the argument out; there is no way to
      // pass an explicit "no".
      if (it->get<bool>()) args.push_back("--" + kebab(p.name));
    } else if (p.type == Type::StringList) {
      for (const auto& v : *it) args.push_back("--" + kebab(p.name) + "=" + v.get<std::string>());
    } else {
      // One word, so a value that begins with "-" is never taken for a flag.
      args.push_back("--" + kebab(p.name) + "=" + scalarText(*it));
    }
  }
  if (tool->output == Output::JsonDocument && tool->wantsJson(arguments)) args.push_back("--json");
  if (!positionals.empty()) {
    // Ends the flags, so a positional that begins with "-", such as a search query, is taken as a
    // value.
    args.push_back("--");
    args.insert(args.end(), positionals.begin(), positionals.end());
  }
  return args;
}

// There are two ways to fail. An error Result means that the arguments do not fit, and
// McpServer::callTool decides by protocol version how to report it. A ToolResult with isError set
// means that the tool was started and did not succeed.
Result<ToolResult> Toolbox::call(const std::string& name, const Json& arguments,
                                 const std::function<bool()>& cancelled) {
  const Tool* tool = findTool(name);
  if (tool == nullptr) return Error::make("unknown tool " + name);
  if (auto err = checkArguments(*tool, arguments)) return err;

  if (tool->name == "wakeup_wait") {
    const long long seconds = arguments.value("timeout_seconds", static_cast<long long>(kDefaultWaitSeconds));
    // The limits in the schema are advice to the client, so the range is tested here: 0 and 600
    // pass, while -1 and 601 are refused.
    if (seconds < 0 || seconds > kMaxWaitSeconds) {
      return Error::make("\"timeout_seconds\" must be between 0 and " + std::to_string(kMaxWaitSeconds));
    }
    // `cancelled` is handed on only here. Tools that run a command do not ask it, so they go on to
    // their end and a cancellation sent meanwhile stays queued.
    auto notifications = waiter_.wait(std::chrono::seconds(seconds), cancelled);
    if (!notifications) return ToolResult{notifications.error().message(), std::nullopt, true};
    // The same document is returned twice, as text and as structured content, so a client that
    // reads only one of them misses nothing.
    OrderedJson doc{{"notifications", OrderedJson(*notifications)}};
    return ToolResult{toJson(doc, JsonStyle::Document), doc, false};
  }

  auto args = commandLine(name, arguments);
  if (!args) return args.error();
  Error failure;
  // The command's error comes back through `failure`, since captureStandardOutput returns only the
  // printed text. Without the capture that text would go to standard error and the result would be
  // empty.
  const std::string printed = captureStandardOutput([&] { failure = run_(*args); });
  if (failure) {
    // What the command printed before it failed is not returned, only its error message.
    return ToolResult{failure.message(), std::nullopt, true};
  }
  ToolResult result;
  result.text = printed;
  if (tool->output == Output::KeyValues) {
    // The text stays as printed; only the structured part is converted.
    result.structured = keyValues(printed);
  } else if (tool->output == Output::JsonDocument && tool->wantsJson(arguments)) {
    // The whole output must be one JSON document, so a command that prints an extra line next to
    // it fails here, even though it ran successfully.
    auto doc = parseOrderedJson(printed);
    if (!doc) {
      return ToolResult{"the command's output is not one JSON document: " + doc.error().message(), std::nullopt, true};
    }
    if (doc->is_object()) {
      result.structured = std::move(*doc);
    } else {
      // Reached for a list or any other value that is not an object: [1, 2] under the key "runs"
      // becomes {"runs": [1, 2]}. A tool whose command can print a list needs a listKey, because
      // calling an empty std::function throws.
      result.structured = OrderedJson{{tool->listKey(arguments), std::move(*doc)}};
    }
  } else {
    // Text tools and ci_logs with logs set end up here, in the form that textOutput() describes.
    result.structured = OrderedJson{{"output", printed}};
  }
  return result;
}

}  // namespace tovan::agent
