// The command layer in-process: tree walk, flag syntax and types, argument
// rules, required flags, help layout and error reports.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"

namespace tovan::cli {
namespace {

// Runs command lines in memory through execute() against a small command tree and checks the
// returned error, both output streams and the variables that flags write. Tree::run clears its
// Captured record and calls execute(); a recorder handler, if reached, sets ran and args during
// that call, and the streams are copied in afterwards. Parsed flag values land separately in the
// Values object that the flags were registered with. Every run on one Tree returns a reference to
// the same record, so its results must be checked before the next run overwrites them.
struct Captured {
  std::string out, err;
  Error error;
  Args args;
  bool ran = false;
};

// A small tree: root > grp (persistent --p) > leaf (all flag types), and
// root > exact <x> / between / none.
struct Values {
  // s is the target of two flags, leaf's --s and req's --title. Both register an empty default, so
  // neither registration disturbs the other.
  std::string s, p;
  // This zero and the one in d do not outlast Tree's constructor: registering --i and --every
  // stores 3 and 8 hours, which TypedValuesAndDefaults reads before any run.
  int i = 0;
  int64_t i64 = 0;
  bool b = false;
  std::vector<std::string> arr;
  std::chrono::nanoseconds d{};
};

// The handlers made by recorder() hold this Tree's address, so a Tree has to stay where it was
// built; the tests keep it as a local and never move it.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>(CommandInfo{.use = "prog", .shortHelp = "A test program"});
  std::shared_ptr<Values> v = std::make_shared<Values>();
  // These references are shortcuts into *v, so v must stay declared above them: members are
  // initialised in declaration order.
  std::string& s = v->s;
  std::string& p = v->p;
  int& i = v->i;
  int64_t& i64 = v->i64;
  bool& b = v->b;
  std::vector<std::string>& arr = v->arr;
  std::chrono::nanoseconds& d = v->d;
  // Points at the command that add() returned and does not own it; tests use it to ask changed()
  // whether a flag was given.
  Command* leaf = nullptr;
  Captured last;

  Tree() {
    auto& grp = root->add({.use = "grp", .shortHelp = "A group"});
    // Being persistent, --p is registered on grp but also accepted by leaf, whose help shows it
    // under "Global Flags".
    grp.persistentFlags().stringVar(v, &Values::p, "p", "dflt", "Persistent text");
    // The first word of use is the command's name and the rest only shows in the usage line, here
    // "prog grp leaf [x] [flags]". ArgRule::any() lets the parsing tests pass as many words as
    // they like.
    leaf = &grp.add({.use = "leaf [x]", .shortHelp = "A leaf", .longHelp = "Leaf long help.\nSecond line.\n", .aliases = {"lf"}, .args = ArgRule::any()});
    leaf->flags().stringVar(v, &Values::s, "s", "", "Some text");
    leaf->flags().intVar(v, &Values::i, "i", 3, "An int");
    leaf->flags().int64Var(v, &Values::i64, "big", 0, "A 64-bit int");
    leaf->flags().boolVar(v, &Values::b, "b", false, "A switch");
    leaf->flags().stringArrayVar(v, &Values::arr, "many", "Repeatable text");
    leaf->flags().durationVar(v, &Values::d, "every", std::chrono::hours(8), "A period");
    leaf->flags().setShorthand("s", 's');
    leaf->setRun(recorder());
    root->add({.use = "exact <x>", .shortHelp = "Exactly one", .args = ArgRule::exactly(1)}).setRun(recorder());
    root->add({.use = "between [a] <b>", .shortHelp = "One or two", .args = ArgRule::between(1, 2)}).setRun(recorder());
    root->add({.use = "none", .shortHelp = "No args", .args = ArgRule::none()}).setRun(recorder());
    // req takes the recorder too, so a run without --title that got past the required check would
    // show up as ran being true.
    auto& req = root->add({.use = "req", .shortHelp = "Required flag"});
    req.flags().stringVar(v, &Values::s, "title", "", "Title");
    req.flags().markRequired("title");
    req.setRun(recorder());
    // Does not use recorder(), so ran stays false even though this handler is called;
    // FlagErrorsAreReportedWithUsage expects that of every row.
    root->add({.use = "fail", .shortHelp = "Fails"}).setRun([](Command&, const Args&) {
      return Error::make("doing the thing: it broke");
    });
    addBuiltinCommands(*root);
  }

  // Captures this rather than a copy of the record, so the handler writes into the same last that
  // run() resets in place and returns.
  RunFn recorder() {
    return [this](Command&, const Args& a) {
      last.ran = true;
      last.args = a;
      return Error();
    };
  }

  // The words exclude the program name. The reset must come before execute(), because the handler
  // fills ran and args during that call and a later reset would wipe them.
  Captured& run(std::vector<std::string> args) {
    last = Captured{};
    std::ostringstream out, err;
    last.error = execute(*root, args, out, err);
    last.out = out.str();
    last.err = err.str();
    return last;
  }
};

TEST(CommandTreeTest, FlagsAnywhereAfterTheCommandAndDoubleDashEndsThem) {
  Tree t;
  // After "--" the second --s is a plain word, so t.s keeps "v1" and "--s" and "-x" arrive as
  // arguments, while the "--" itself is dropped.
  auto& r = t.run({"grp", "leaf", "a", "--s", "v1", "--i=7", "--b", "--", "--s", "-x"});
  ASSERT_FALSE(r.error) << r.err;
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.args, (Args{"a", "--s", "-x"}));
  EXPECT_EQ(t.s, "v1");
  EXPECT_EQ(t.i, 7);
  EXPECT_TRUE(t.b);
  EXPECT_TRUE(t.leaf->changed("s"));
  EXPECT_TRUE(t.leaf->changed("i"));
  EXPECT_FALSE(t.leaf->changed("many"));
  // --p holds its default "dflt" here, yet changed() is false: it reports that a flag was given,
  // not that it has a value.
  EXPECT_FALSE(t.leaf->changed("p"));
}

TEST(CommandTreeTest, PersistentFlagBeforeTheSubcommandWordAndAliases) {
  Tree t;
  // The parser has to take "x" as the value of --p and not as the name of a subcommand of grp, and
  // only then resolve "lf" to leaf.
  auto& r = t.run({"grp", "--p", "x", "lf", "-s", "short"});
  ASSERT_FALSE(r.error) << r.err;
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(t.p, "x");
  EXPECT_EQ(t.s, "short");
  EXPECT_TRUE(t.leaf->changed("p"));
}

TEST(CommandTreeTest, ShorthandValuesAndClusters) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    Args positionals;
    bool help;
  };
  // In "-sval" the letters after s are its value; in "-hs v" h takes none, so s ends the cluster
  // and takes the next word. A lone "-" is an ordinary word.
  const Case cases[] = {
      {{"grp", "leaf", "-sval"}, "val", {}, false},
      {{"grp", "leaf", "-s", "-5"}, "-5", {}, false},  // a value may start with a dash
      {{"grp", "leaf", "--s=", "w"}, "", {"w"}, false},
      {{"grp", "leaf", "-hs", "v"}, "v", {}, true},
      {{"grp", "leaf", "w1", "-", "--s", "v", "w2"}, "v", {"w1", "-", "w2"}, false},
      // A negative number is a word (or a value), not shorthand flags.
      {{"grp", "leaf", "-4", "--s", "-0.5", "-12"}, "-0.5", {"-4", "-12"}, false},
  };
  // A fresh Tree for each row keeps flag values and changed state from reaching the next one.
  for (const auto& c : cases) {
    Tree t;
    auto& r = t.run(c.args);
    ASSERT_FALSE(r.error) << r.err;
    EXPECT_EQ(t.s, c.s) << c.args.back();
    // Help keeps the handler from running, but the flags are still parsed: the "-hs v" row expects
    // s to be "v".
    EXPECT_EQ(r.ran, !c.help);
    if (!c.help) {
      EXPECT_EQ(r.args, c.positionals);
    }
  }
}

TEST(CommandTreeTest, TypedValuesAndDefaults) {
  Tree t;
  EXPECT_EQ(t.p, "dflt");
  EXPECT_EQ(t.i, 3);
  EXPECT_EQ(t.d, std::chrono::hours(8));
  // 9000000000 is above 2147483647, so --big must parse in 64 bits. Repeating --many appends, and
  // the comma in "a,b" does not split it, giving two entries.
  auto& r = t.run({"grp", "leaf", "--many", "a,b", "--many=c", "--big", "9000000000", "--every", "1m30s", "--b=false"});
  ASSERT_FALSE(r.error) << r.err;
  EXPECT_EQ(t.arr, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(t.i64, 9000000000LL);
  EXPECT_EQ(t.d, std::chrono::seconds(90));
  EXPECT_FALSE(t.b);
}

TEST(CommandTreeTest, FlagErrorsAreReportedWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A missing value is reported under the long name even for "-s", while an unknown letter is
  // quoted with its whole cluster. "-hx" fails although h comes first, so help does not hide a bad
  // letter.
  const Case cases[] = {
      {{"grp", "leaf", "--nope"}, "unknown flag: --nope"},
      {{"grp", "leaf", "--nope=1"}, "unknown flag: --nope"},
      {{"grp", "leaf", "--s"}, "flag needs an argument: --s"},
      {{"grp", "leaf", "-s"}, "flag needs an argument: --s"},
      // A flag is named whole: getopt's unambiguous prefixes are refused.
      {{"grp", "leaf", "--bi", "5"}, "unknown flag: --bi"},
      {{"grp", "leaf", "--ever=1s"}, "unknown flag: --ever"},
      {{"grp", "leaf", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"grp", "leaf", "-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"grp", "leaf", "-xh"}, "unknown shorthand flag: 'x' in -xh"},
      {{"grp", "leaf", "--i", "abc"}, "invalid argument \"abc\" for \"--i\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"grp", "leaf", "--i", "99999999999"}, "invalid argument \"99999999999\" for \"--i\" flag: strconv.ParseInt: parsing \"99999999999\": value out of range"},
      {{"grp", "leaf", "--b=maybe"}, "invalid argument \"maybe\" for \"--b\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"grp", "leaf", "--every", "5"}, "invalid argument \"5\" for \"--every\" flag: time: missing unit in duration \"5\""},
      {{"req"}, "required flag(s) \"title\" not set"},
      {{"exact"}, "accepts 1 arg(s), received 0"},
      {{"exact", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"between", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"none", "extra"}, "unknown command \"extra\" for \"prog none\""},
      {{"fail"}, "doing the thing: it broke"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto& r = t.run(c.args);
    ASSERT_TRUE(r.error) << c.args[0];
    EXPECT_EQ(r.error.message(), c.message);
    EXPECT_FALSE(r.ran);
    EXPECT_TRUE(r.out.empty());
    if (c.args[0] == "fail") {
      // A run operation's own failure is no usage error: the entry point
      // prints it alone.
      EXPECT_FALSE(r.error.isUsage());
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_TRUE(r.error.isUsage());
    // rfind with position 0 can match only at the start, so this is a prefix test; the usage text
    // after the heading is left open.
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:\n", 0), 0u) << r.err;
  }
}

TEST(CommandTreeTest, UnknownWordUnderRootOrAGroupFailsWithTheNearestCommand) {
  Tree t;
  auto& r = t.run({"gpr"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(), "unknown command \"gpr\" for \"prog\"\n\nDid you mean this?\n\tgrp\n");
  // The message with a suggestion already ends in a newline, so a blank line precedes the "Run"
  // hint.
  EXPECT_EQ(r.err, "Error: " + r.error.message() + "\nRun 'prog --help' for usage.\n");

  auto& r2 = t.run({"zzzzzz"});
  EXPECT_EQ(r2.error.message(), "unknown command \"zzzzzz\" for \"prog\"");

  // Under a group the suggestion is put on the same line, unlike the separate block used under
  // root.
  auto& g = t.run({"grp", "laef"});
  ASSERT_TRUE(g.error);
  EXPECT_TRUE(g.error.isUsage());
  EXPECT_EQ(g.error.message(), "unknown command \"laef\" for \"prog grp\"; did you mean \"leaf\"?");
  EXPECT_EQ(g.err, "Error: " + g.error.message() + "\nRun 'prog grp --help' for usage.\n");
  EXPECT_TRUE(g.out.empty());

  auto& far = t.run({"grp", "nosuch"});
  EXPECT_EQ(far.error.message(), "unknown command \"nosuch\" for \"prog grp\"");
  // A prefix is near too.
  EXPECT_EQ(t.run({"grp", "le"}).error.message(), "unknown command \"le\" for \"prog grp\"; did you mean \"leaf\"?");
  // The group alone still shows its help.
  auto& alone = t.run({"grp"});
  // A group has no handler of its own, so naming it alone prints help to out and counts as
  // success.
  EXPECT_FALSE(alone.error);
  EXPECT_NE(alone.out.find("Usage:\n  prog grp [command]\n"), std::string::npos) << alone.out;
}

TEST(CommandTreeTest, HelpLayout) {
  Tree t;
  auto& r = t.run({"grp", "leaf", "x", "--help"});
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.ran);
  // Flags are sorted by name, with help among them, and each section pads to its own longest
  // entry. Defaults of 0, false and empty text are left out, while 3, 8h0m0s and "dflt" are
  // printed.
  EXPECT_EQ(r.out,
            "Leaf long help.\nSecond line.\n\n"
            "Usage:\n  prog grp leaf [x] [flags]\n\n"
            "Aliases:\n  leaf, lf\n\n"
            "Flags:\n"
            "      --b                  A switch\n"
            "      --big int            A 64-bit int\n"
            "      --every duration     A period (default 8h0m0s)\n"
            "  -h, --help               help for leaf\n"
            "      --i int              An int (default 3)\n"
            "      --many stringArray   Repeatable text\n"
            "  -s, --s string           Some text\n\n"
            "Global Flags:\n"
            "      --p string   Persistent text (default \"dflt\")\n");
}

TEST(CommandTreeTest, RootHelpListsCommandsInNameOrder) {
  Tree t;
  auto& r = t.run({});
  ASSERT_FALSE(r.error);
  // An empty command line gives root's help without an error. between comes before exact although
  // it was added later, and completion and help come from addBuiltinCommands().
  EXPECT_EQ(r.out,
            "A test program\n\n"
            "Usage:\n  prog [command]\n\n"
            "Available Commands:\n"
            "  between     One or two\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  exact       Exactly one\n"
            "  fail        Fails\n"
            "  grp         A group\n"
            "  help        Help about any command\n"
            "  none        No args\n"
            "  req         Required flag\n\n"
            "Flags:\n"
            "  -h, --help   help for prog\n\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
}

// A lazily added command is complete only once the command line reaches it:
// its name, aliases and one-line help serve the parent's help, suggestions
// and completion before that.
TEST(CommandTreeTest, LazyCommandIsBuiltOnlyWhenReached) {
  Tree t;
  int fills = 0;
  auto flagValue = std::make_shared<std::string>();
  // A pointer that the nested lambdas copy, so the innermost handler can still reach the record
  // after the fill functions have returned.
  Captured* last = &t.last;
  t.root->addLazily({.use = "lazy", .shortHelp = "Built on demand", .aliases = {"lz"}}, [&fills, flagValue, last](Command& lazy) {
    ++fills;
    // inner is added inside lazy's fill, so it is unknown until lazy is reached, and its own fill
    // waits until inner itself is reached.
    lazy.addLazily({.use = "inner", .shortHelp = "Deeper", .args = ArgRule::exactly(1)}, [&fills, flagValue, last](Command& inner) {
      ++fills;
      inner.flags().stringVar(flagValue, "opt", "none", "An option");
      inner.setRun([last](Command&, const Args& a) {
        last->ran = true;
        last->args = a;
        return Error();
      });
    });
  });

  auto& rootHelp = t.run({"--help"});
  ASSERT_FALSE(rootHelp.error);
  EXPECT_NE(rootHelp.out.find("\n  lazy        Built on demand\n"), std::string::npos) << rootHelp.out;
  EXPECT_EQ(t.run({"lazzy"}).error.message(), "unknown command \"lazzy\" for \"prog\"\n\nDid you mean this?\n\tlazy\n");
  EXPECT_EQ(fills, 0);

  auto& groupHelp = t.run({"lz"});
  ASSERT_FALSE(groupHelp.error);
  EXPECT_NE(groupHelp.out.find("Available Commands:\n  inner       Deeper\n"), std::string::npos) << groupHelp.out;
  // The alias reached lazy and ran its fill, but listing inner needed only its name and short
  // help, so the count is 1 and not 2.
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(t.run({"lazy", "innr"}).error.message(), "unknown command \"innr\" for \"prog lazy\"; did you mean \"inner\"?");
  EXPECT_EQ(fills, 1);

  auto& ran = t.run({"lazy", "inner", "x", "--opt", "set"});
  ASSERT_FALSE(ran.error) << ran.err;
  EXPECT_TRUE(ran.ran);
  EXPECT_EQ(ran.args, (Args{"x"}));
  EXPECT_EQ(*flagValue, "set");
  // Each fill ran once however often the command was reached.
  ASSERT_FALSE(t.run({"lazy", "inner", "y"}).error);
  // One fill for lazy and one for inner, unchanged by the second run of the same command.
  EXPECT_EQ(fills, 2);
}

}  // namespace
}  // namespace tovan::cli
