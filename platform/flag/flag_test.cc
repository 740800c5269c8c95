/*
 * Runs tables of argument lists through Parse and compares the outcome, the stored values and the
 * start of the error text. Each row builds its own FlagSet and targets, so nothing carries over
 * from one row to the next. The tables also pin what stays stored when Parse fails, and the usage
 * text is checked both after a failure and on its own.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

namespace qv::flag {
namespace {

TEST(FlagSetTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome want;
    std::string value;
    // Only the start is compared, since the usage follows the error line; an empty prefix matches
    // whatever err holds.
    std::string err_prefix;
  };
  // In the row "-f a.ini -x" the first option is stored before the unknown one fails, so the value
  // is a.ini despite kError.
  const Case cases[] = {
      {{}, ParseOutcome::kOk, "/def.ini", ""},
      {{"-f", "a.ini"}, ParseOutcome::kOk, "a.ini", ""},
      {{"--f", "a.ini"}, ParseOutcome::kOk, "a.ini", ""},
      {{"-f=a.ini"}, ParseOutcome::kOk, "a.ini", ""},
      {{"--f=a.ini"}, ParseOutcome::kOk, "a.ini", ""},
      {{"-f="}, ParseOutcome::kOk, "", ""},
      {{"stop", "-f", "a.ini"}, ParseOutcome::kOk, "/def.ini", ""},
      {{"--", "-f", "a.ini"}, ParseOutcome::kOk, "/def.ini", ""},
      {{"-", "-f", "a.ini"}, ParseOutcome::kOk, "/def.ini", ""},
      {{"-f", "a.ini", "-x"}, ParseOutcome::kError, "a.ini", "flag provided but not defined: -x"},
      {{"-h"}, ParseOutcome::kHelp, "/def.ini", "Usage of quorvane-pam:"},
      {{"--help"}, ParseOutcome::kHelp, "/def.ini", "Usage of quorvane-pam:"},
      {{"-x"}, ParseOutcome::kError, "/def.ini", "flag provided but not defined: -x"},
      {{"-f"}, ParseOutcome::kError, "/def.ini", "flag needs an argument: -f"},
  };
  for (const Case& c : cases) {
    std::string value = "/def.ini";
    FlagSet fs("quorvane-pam");
    fs.String("f", &value, "ini file path");
    std::string err;
    EXPECT_EQ(fs.Parse(c.args, err), c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(err.substr(0, c.err_prefix.size()), c.err_prefix);
    // The default shown stays /def.ini even in the row where value has become a.ini, because
    // String copied it at registration.
    if (c.want != ParseOutcome::kOk) {
      EXPECT_NE(err.find("  -f string\n    \tini file path (default \"/def.ini\")\n"),
                std::string::npos)
          << err;
    }
  }
}

TEST(FlagSetTest, Switches) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome want;
    bool check;
    std::string value;
    std::string errPrefix;
  };
  // "-t=maybe" is refused before the target is written, so check keeps its false.
  const Case cases[] = {
      {{"-t"}, ParseOutcome::kOk, true, "/def.ini", ""},
      {{"--t", "-f", "a.ini"}, ParseOutcome::kOk, true, "a.ini", ""},
      {{"-f", "a.ini", "-t"}, ParseOutcome::kOk, true, "a.ini", ""},
      {{"-t=false"}, ParseOutcome::kOk, false, "/def.ini", ""},
      {{"-t", "x.ini"}, ParseOutcome::kOk, true, "/def.ini", ""},  // a switch takes no value
      {{"-t=maybe"},
       ParseOutcome::kError,
       false,
       "/def.ini",
       "invalid boolean value \"maybe\" for -t"},
  };
  for (const Case& c : cases) {
    std::string value = "/def.ini";
    bool check = false;
    FlagSet fs("quorvane-pam");
    fs.String("f", &value, "ini file path");
    fs.Bool("t", &check, "check the configuration");
    std::string err;
    EXPECT_EQ(fs.Parse(c.args, err), c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(check, c.check) << testing::PrintToString(c.args);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(err.substr(0, c.errPrefix.size()), c.errPrefix);
  }
  // Usage works without Parse, and a switch line carries neither " string" nor a default.
  bool check = false;
  std::string value;
  FlagSet fs("quorvane-pam");
  fs.Bool("t", &check, "check the configuration");
  EXPECT_NE(fs.Usage().find("  -t\n    \tcheck the configuration\n"), std::string::npos)
      << fs.Usage();
}

}  // namespace
}  // namespace qv::flag
