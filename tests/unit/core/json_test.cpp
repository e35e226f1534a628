// JSON writing rules, whole and first-value parsing, and field readers.
#include "core/json.h"
#include "core/quote.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(JsonWrite, EscapesHtmlCharactersAndLineSeparators) {
  Json v = {{"t", "<a href=\"x\">&amp;</a>\xe2\x80\xa8\xe2\x80\xa9"}};
  EXPECT_EQ(toJson(v), R"({"t":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\u2028\u2029"})");
}

TEST(JsonWrite, ControlCharactersUseShortOrUnicodeEscapes) {
  // The length 8 counts a, line feed, b, tab, c and the three hex bytes. It has to change with the
  // literal, or the string is cut short or takes in the terminating NUL.
  Json v = std::string("a\nb\tc\x01\x1f\x7f", 8);
  // 0x7f comes out raw: JSON demands escapes only for control characters below 0x20.
  EXPECT_EQ(toJson(v), "\"a\\nb\\tc\\u0001\\u001f\x7f\"");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes every hex digit that follows, so the e of
  // "end" would otherwise join \xff. The expected strings below are split for the same reason.
  Json v = {{"k", "ok\xff" "end"}};
  std::string out;
  ASSERT_NO_THROW(out = toJson(v));
  // The one bad byte becomes ef bf bd, the UTF-8 form of U+FFFD, and the text on both sides of it
  // survives.
  EXPECT_EQ(out, "{\"k\":\"ok\xef\xbf\xbd" "end\"}");
  // The output is valid JSON again.
  auto back = parseJson(out);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)["k"], "ok\xef\xbf\xbd" "end");
}

TEST(JsonWrite, JsonSortsKeysAndOrderedJsonKeepsInsertionOrder) {
  Json sorted;
  sorted["zeta"] = 1;
  sorted["alpha"] = 2;
  sorted["Mid"] = 3;
  // The order is by byte value, so the capital M (0x4d) comes before the a of "alpha" (0x61).
  EXPECT_EQ(toJson(sorted), R"({"Mid":3,"alpha":2,"zeta":1})");

  OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  ordered["Mid"] = 3;
  EXPECT_EQ(toJson(ordered), R"({"zeta":1,"alpha":2,"Mid":3})");

  // Parsing has to keep the order too, at the top level as well as in the writer: "b" stays ahead
  // of "a".
  auto parsed = parseOrderedJson(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(toJson(*parsed), R"({"b":1,"a":[true,null]})");
}

TEST(JsonWrite, IndentedUsesTwoSpacesAndOnlyADocumentEndsWithALineFeed) {
  OrderedJson v;
  v["name"] = "x";
  v["list"] = {1, 2};
  // An empty container stays on one line as {} even in the indented styles.
  v["empty"] = Json::object();
  const std::string indented = "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}";
  EXPECT_EQ(toJson(v, JsonStyle::Indented), indented);
  EXPECT_EQ(toJson(v, JsonStyle::Document), indented + "\n");
  EXPECT_EQ(toJson(OrderedJson::array(), JsonStyle::Document), "[]\n");
}

// The input is a std::string rather than a char pointer so that it can carry NUL bytes, which the
// NUL test depends on.
struct ParseErrorCase {
  std::string input;
  std::string want;
};

TEST(JsonParse, WholeTextErrors) {
  // Two kinds of failure are kept apart: text that stops too early, where blank input counts as
  // such, and a character that cannot stand where it does. For the second kind the message also
  // tells whether a value was expected or the document was already complete, as with the x in "{}
  // x".
  const ParseErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,}", "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), c.want) << c.input;
  }
  auto ok = parseJson(" {\"a\": 1}\n ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["a"], 1);
}

// The parser beneath takes a NUL byte for the end of the input; neither a
// NUL after the document nor one inside it may pass as the end.
TEST(JsonParse, NulBytesAreInvalidCharactersWhereverTheyStand) {
  using namespace std::string_literals;
  // The s suffix takes the length from the literal itself. Without it each input would end at its
  // first NUL, and the first row would shrink to a valid {"a":1}.
  const ParseErrorCase whole[] = {
      {"{\"a\":1}\0"s, "invalid character '\\x00' after top-level value"},
      {"{\"a\":1}\0{\"b\":2}"s, "invalid character '\\x00' after top-level value"},
      {"{\"a\":1} \0 "s, "invalid character '\\x00' after top-level value"},
      {"\0{\"a\":1}"s, "invalid character '\\x00' looking for beginning of value"},
      {"{\"a\":\"x\0y\"}"s, "invalid character '\\x00' in string literal"},
      {"[1,\0]"s, "invalid character '\\x00' looking for beginning of value"},
      {"\0"s, "invalid character '\\x00' looking for beginning of value"},
  };
  for (const auto& c : whole) {
    auto r = parseJson(c.input);
    ASSERT_FALSE(r.ok()) << quote(c.input);
    EXPECT_EQ(r.error().message(), c.want) << quote(c.input);
    EXPECT_FALSE(parseOrderedJson(c.input).ok()) << quote(c.input);
  }
  // The first-value reader still ignores what follows its value, but a NUL
  // before or inside the value is no end of it.
  auto first = parseFirstJson("{\"a\":1}\0rest"s);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(parseFirstJson("\0{\"a\":1}"s).ok());
  EXPECT_FALSE(parseFirstJson("{\"a\":\"x\0\"}"s).ok());
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  auto r = parseFirstJson("{\"a\":1} trailing garbage {");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["a"], 1);

  // The value ends at the bracket that closes it, so the two spare brackets count as trailing
  // text.
  auto arr = parseFirstJson("  [1,2]]]");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->size(), 2u);

  auto null = parseFirstJson("null\n");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->is_null());

  // Blank input and a value cut short have separate messages here, both worded differently from
  // parseJson's. In "nope" the n is accepted as the start of null, so the o is the character
  // reported.
  const ParseErrorCase errors[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"nope", "invalid character 'o' in literal"},
  };
  for (const auto& c : errors) {
    auto e = parseFirstJson(c.input);
    ASSERT_FALSE(e.ok()) << c.input;
    EXPECT_EQ(e.error().message(), c.want) << c.input;
  }
}

// An Error tests true when it holds a failure, so EXPECT_FALSE around readField means the read
// succeeded.
TEST(JsonRead, AbsentAndNullLeaveFieldUnchanged) {
  Json obj = {{"n", nullptr}};
  std::string s = "keep";
  int64_t i64 = 7;
  int i = 8;
  bool b = true;
  double d = 1.5;
  for (const char* key : {"n", "missing"}) {
    EXPECT_FALSE(readField(obj, key, s));
    EXPECT_FALSE(readField(obj, key, i64));
    EXPECT_FALSE(readField(obj, key, i));
    EXPECT_FALSE(readField(obj, key, b));
    EXPECT_FALSE(readField(obj, key, d));
  }
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i64, 7);
  EXPECT_EQ(i, 8);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 1.5);
}

TEST(JsonRead, ReadsMatchingTypes) {
  // 9007199254740993 is 2^53 + 1, which a double cannot represent. A reader that went through
  // double would yield 9007199254740992 and fail the check below.
  auto obj = parseJson(R"({"s":"v","i":-42,"big":9007199254740993,"b":false,"d":2.25,"di":3})");
  ASSERT_TRUE(obj.ok());
  std::string s;
  int64_t big = 0;
  int i = 0;
  bool b = true;
  double d = 0, di = 0;
  EXPECT_FALSE(readField(*obj, "s", s));
  EXPECT_FALSE(readField(*obj, "i", i));
  EXPECT_FALSE(readField(*obj, "big", big));
  EXPECT_FALSE(readField(*obj, "b", b));
  EXPECT_FALSE(readField(*obj, "d", d));
  EXPECT_FALSE(readField(*obj, "di", di));
  EXPECT_EQ(s, "v");
  EXPECT_EQ(i, -42);
  EXPECT_EQ(big, 9007199254740993);
  EXPECT_FALSE(b);
  EXPECT_EQ(d, 2.25);
  EXPECT_EQ(di, 3.0);
}

TEST(JsonRead, WrongTypesAreErrorsNamingKeyAndType) {
  auto obj = parseJson(R"({"str":"1","frac":1.5,"exp":1e3,"huge":3000000000,"neg":-1,"arr":[],"obj":{},"t":true,"n":5})");
  ASSERT_TRUE(obj.ok());
  int i = 99;
  int64_t i64 = 99;
  std::string s = "keep";
  bool b = false;
  double d = 0;
  struct Case {
    Error err;
    std::string want;
  };
  // All the reads run while this array is built, before the loop checks any of them. 1e3 is
  // refused for an int64 although its value is whole, and is reported as 1000.0; 3000000000 is
  // refused for an int because it exceeds 2147483647.
  const Case cases[] = {
      {readField(*obj, "str", i), R"(json: cannot unmarshal string into field "str" of type int)"},
      {readField(*obj, "frac", i), R"(json: cannot unmarshal number 1.5 into field "frac" of type int)"},
      {readField(*obj, "exp", i64), R"(json: cannot unmarshal number 1000.0 into field "exp" of type int64)"},
      {readField(*obj, "huge", i), R"(json: cannot unmarshal number 3000000000 into field "huge" of type int)"},
      {readField(*obj, "arr", s), R"(json: cannot unmarshal array into field "arr" of type string)"},
      {readField(*obj, "n", s), R"(json: cannot unmarshal number into field "n" of type string)"},
      {readField(*obj, "obj", b), R"(json: cannot unmarshal object into field "obj" of type bool)"},
      {readField(*obj, "t", d), R"(json: cannot unmarshal bool into field "t" of type float64)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_EQ(c.err.message(), c.want);
  }
  // A refused read must leave its target alone, so the starting values are still there.
  EXPECT_EQ(i, 99);
  EXPECT_EQ(i64, 99);
  EXPECT_EQ(s, "keep");
  // A negative number fits an int; a huge one fits an int64.
  EXPECT_FALSE(readField(*obj, "neg", i));
  EXPECT_EQ(i, -1);
  EXPECT_FALSE(readField(*obj, "huge", i64));
  EXPECT_EQ(i64, 3000000000);
}

TEST(JsonRead, RequireObject) {
  EXPECT_FALSE(requireObject(Json::object(), "state"));
  EXPECT_FALSE(requireObject(Json(nullptr), "state"));
  // Null passes by default; the false as third argument makes it an error.
  auto nullErr = requireObject(Json(nullptr), "state", false);
  ASSERT_TRUE(nullErr);
  EXPECT_EQ(nullErr.message(), "json: cannot unmarshal null into value of type state");
  auto arrErr = requireObject(Json::array(), "main.dispatcherState");
  ASSERT_TRUE(arrErr);
  EXPECT_EQ(arrErr.message(), "json: cannot unmarshal array into value of type main.dispatcherState");
  EXPECT_EQ(requireObject(Json("s"), "x").message(), "json: cannot unmarshal string into value of type x");
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

// Writing, copying or walking a value recurses once per level: the readers
// bound the nesting, so nothing they return can end the process.
TEST(JsonDepth, DeeperThanTheBoundIsRefusedByEveryReader) {
  // Two levels of brackets give "[[]]": the openers come first, then as many closers.
  auto nested = [](size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  const std::string atBound = nested(kMaxJsonDepth, '[', ']');
  const std::string over = nested(kMaxJsonDepth + 1, '[', ']');
  const std::string huge = nested(200000, '[', ']');
  std::string objects;
  // The <= makes one object more than the bound, matched by the kMaxJsonDepth + 1 closing braces
  // below, so braces are shown to count like brackets.
  for (size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');

  EXPECT_TRUE(parseJson(atBound));
  EXPECT_TRUE(parseFirstJson(atBound + " trailing"));
  // Writing the deepest accepted value also exercises the writer at the bound.
  EXPECT_EQ(toJson(*parseJson(atBound)), atBound);
  EXPECT_FALSE(jsonNestedTooDeep(atBound));
  const std::string& deepObjects = objects;
  for (const std::string* text : {&over, &huge, &deepObjects}) {
    EXPECT_TRUE(jsonNestedTooDeep(*text));
    for (const auto& err : {parseJson(*text).error(), parseFirstJson(*text).error(), parseOrderedJson(*text).error()}) {
      EXPECT_EQ(err.message(), "JSON nested more than 512 levels deep");
    }
  }
  // Cut short or broken past the bound: still too deep; broken before it: not.
  EXPECT_TRUE(jsonNestedTooDeep(std::string(600, '[')));
  // The x is invalid at depth 2, so counting stops there and the 600 brackets after it do not
  // matter.
  EXPECT_FALSE(jsonNestedTooDeep("[[x" + std::string(600, '[')));
  EXPECT_FALSE(jsonNestedTooDeep("plain text"));
  // Errors below the bound read as before.
  EXPECT_EQ(parseJson("[1,]").error().message(), "invalid character ']' looking for beginning of value");
  EXPECT_EQ(parseFirstJson("{\"a\":1} tail")->at("a"), 1);
}

// White space between tokens goes; every token stays as written.
TEST(CompactJsonTextTest, KeepsEveryTokenAsWritten) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"{ \"n\" : 1e5,\n  \"p\": 1.50 }", R"({"n":1e5,"p":1.50})"},
      {"{\"e\":\"\\u00e9\", \"e\" : \"again\"}", R"({"e":"\u00e9","e":"again"})"},
      {"[ \"a b\\\" c\" ,\r\n\t-0.0 , true ]", R"(["a b\" c",-0.0,true])"},
      {"{\"h\": \"<b> & </b>\"}", R"({"h":"\u003cb\u003e \u0026 \u003c/b\u003e"})"},
      {"\"  spaced  \"", R"("  spaced  ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactJsonText(c.in), c.out) << c.in;
    // The expected text is itself checked to be valid JSON.
    ASSERT_TRUE(parseJson(c.out)) << c.out;
  }
}

}  // namespace
}  // namespace tovan
