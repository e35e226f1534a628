// URL escaping: path segments, query components and sorted queries.
#include "core/url_escape.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(UrlEscape, PathSegmentKeepsOnlyItsSafeSet) {
  struct Case {
    std::string in, want;
  };
  // "/" must become %2F, or one segment would turn into two. A space is %20 here, and non-ASCII
  // text is escaped byte by byte with upper-case hex.
  const Case cases[] = {
      {"!abc:server", "%21abc:server"},
      {"#name:server", "%23name:server"},
      {"a/b?c;d,e f", "a%2Fb%3Fc%3Bd%2Ce%20f"},
      {"$&+:=@-_.~AZaz09", "$&+:=@-_.~AZaz09"},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

TEST(UrlEscape, QueryComponentEscapesSeparatorsAndPlus) {
  // A space becomes "+", so a literal "+" has to become %2B to stay distinct.
  EXPECT_EQ(escapeQueryComponent("a b&c=d+e/f"), "a+b%26c%3Dd%2Be%2Ff");
  EXPECT_EQ(escapeQueryComponent("s12_34.x~-"), "s12_34.x~-");
}

TEST(UrlEscape, QuerySortsNamesAndKeepsValueOrder) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"timeout", {"8000"}}, {"since", {"s1 2"}}}), "since=s1+2&timeout=8000");
  // Names are sorted, but the values of one name keep their given order: b.org stays before a.org.
  EXPECT_EQ(encodeQuery({{"via", {"b.org", "a.org"}}, {"a&b", {"="}}}), "a%26b=%3D&via=b.org&via=a.org");
}

}  // namespace
}  // namespace tovan
