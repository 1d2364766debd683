// The installer's own rules: which property values a station takes, what
// each run does with the registry values that the installer may own, and
// the plan that carries it to the action that writes.
#include <gtest/gtest.h>

#include <string>

#include "installer/property_checks.h"
#include "installer/station_plan.h"
#include "installer/value_ownership.h"

namespace {

using velmora::installer::PropertyRule;

// A missing rule fails the test without ending it, and the first rule is returned only because a
// reference has to be. The reference leaves the function, so the rules that PropertyRules() gives
// must outlive the call.
const PropertyRule& Rule(std::string_view property) {
  for (const PropertyRule& rule : velmora::installer::PropertyRules()) {
    if (rule.property == property) return rule;
  }
  ADD_FAILURE() << "no rule for " << property;
  return velmora::installer::PropertyRules().front();
}

// Two different pins, one in lower case and one ending in an upper-case digit, so that both letter
// cases are tried. The second has its only nonzero digit at the very end: a check that stopped
// early would take it for all zeros.
const std::string kPin(64, 'a');
const std::string kNextPin = std::string(63, '0') + "F";

TEST(PropertyChecks, TakesWhatTheStationTakesAndNothingElse) {
  // Numbers are tried on both sides of their limits, such as 65535 and 65536. A value is judged
  // whole: "5\nJournalFile=x" starts with a good terminal number and is still refused. Pins are
  // one or two, parted by a bare comma, or the word none in lower case. A device name is refused
  // in any part of a journal path, after either slash, in either case and with an extension:
  // C:\aux .txt\journal.log fails for its folder, while console.log passes.
  const struct {
    const char* property;
    std::string value;
    bool taken;
  } cases[] = {
      {"PORTNUMBER", "1", true},
      {"PORTNUMBER", "65535", true},
      {"PORTNUMBER", "0", false},
      {"PORTNUMBER", "65536", false},
      {"PORTNUMBER", "70000", false},
      {"PORTNUMBER", "021793", false},  // decimal as written, no leading zero
      {"PORTNUMBER", "+1", false},
      {"PORTNUMBER", " 1", false},
      {"PORTNUMBER", "1 ", false},
      {"PORTNUMBER", "0x10", false},
      {"PORTNUMBER", "99999999999999999999", false},  // no overflow back into range
      {"TERMINALID", "99999", true},
      {"TERMINALID", "100000", false},
      {"TERMINALID", "-1", false},
      {"TERMINALID", "5\nJournalFile=x", false},
      {"TERMINALID", "5\r", false},
      {"CUSTOMERNUMBER", "65535", true},
      {"CUSTOMERNUMBER", "abc", false},
      {"CUSTOMERNUMBER", "0", false},
      {"BILLTYPE", "0", true},
      {"BILLTYPE", "65535", true},
      {"BILLTYPE", "65536", false},
      {"ACCOUNTTYPE", "3", true},
      {"ACCOUNTTYPE", "4", false},
      {"CONNECTTIMEOUT", "0", true},
      {"CONNECTTIMEOUT", "3600", true},
      {"CONNECTTIMEOUT", "3601", false},
      {"ANSWERTIMEOUT", "-5", false},
      {"ANSWERTIMEOUT", "3600", true},
      {"SERVERADDRESS", "10.1.2.3", true},
      {"SERVERADDRESS", "0.0.0.0", true},
      {"SERVERADDRESS", "255.255.255.255", true},
      {"SERVERADDRESS", "10.1.2.300", false},
      {"SERVERADDRESS", "10.1.2.03", false},  // a leading zero reads as octal elsewhere
      {"SERVERADDRESS", "10.1.2", false},
      {"SERVERADDRESS", "10.1.2.3.4", false},
      {"SERVERADDRESS", "10.1.2.", false},
      {"SERVERADDRESS", ".10.1.2", false},
      {"SERVERADDRESS", "10..1.2", false},
      {"SERVERADDRESS", "server.example", false},
      {"SERVERADDRESS", "10.1.2.3 ", false},
      {"SERVERKEYSHA256", kPin, true},
      {"SERVERKEYSHA256", kPin + "," + kNextPin, true},
      {"SERVERKEYSHA256", "none", true},
      {"SERVERKEYSHA256", "NONE", false},
      {"SERVERKEYSHA256", "abc, def", false},
      {"SERVERKEYSHA256", kPin + "\r", false},
      {"SERVERKEYSHA256", kPin + ", " + kNextPin, false},
      {"SERVERKEYSHA256", kPin + ",", false},
      {"SERVERKEYSHA256", kPin + "," + kNextPin + "," + kPin, false},
      {"SERVERKEYSHA256", std::string(64, '0'), false},
      {"SERVERKEYSHA256", kPin + "," + std::string(64, '0'), false},
      {"SERVERKEYSHA256", std::string(63, 'a') + "g", false},
      {"JOURNALFILE", "journal.log", true},
      {"JOURNALFILE", "C:\\Station Journal\\station 1.log", true},
      {"JOURNALFILE", "\\\\server\\share\\journal.log", true},
      {"JOURNALFILE", "console.log", true},  // only the device names themselves
      {"JOURNALFILE", "journal.log\nAnswerTimeout=0", false},
      {"JOURNALFILE", "journal\t.log", false},
      {"JOURNALFILE", "journal\x7f.log", false},
      {"JOURNALFILE", "\"journal.log\"", false},
      {"JOURNALFILE", "journal|more", false},
      {"JOURNALFILE", "NUL", false},
      {"JOURNALFILE", "con", false},
      {"JOURNALFILE", "COM1.log", false},
      {"JOURNALFILE", "logs\\LPT9", false},
      {"JOURNALFILE", "C:\\aux .txt\\journal.log", false},
      {"JOURNALFILE", "logs/prn", false},
      {"JOURNALFILE", std::string(velmora::installer::kLongestJournalPath, 'j'), true},
      {"JOURNALFILE", std::string(velmora::installer::kLongestJournalPath + 1, 'j'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + c.value);
    EXPECT_EQ(velmora::installer::Accepts(Rule(c.property), c.value), c.taken);
  }
}

TEST(PropertyChecks, EachRuleSaysWhatIsExpected) {
  // The limits in the text are those that the cases above try: 99999 is taken and 100000 refused.
  // For the rules that are not plain ranges only the telling part is looked for, so their wording
  // may change around it.
  EXPECT_EQ(velmora::installer::Expected(Rule("TERMINALID")), "a decimal number from 1 to 99999");
  EXPECT_EQ(velmora::installer::Expected(Rule("ANSWERTIMEOUT")), "a decimal number from 0 to 3600");
  EXPECT_NE(velmora::installer::Expected(Rule("SERVERADDRESS")).find("0 to 255"),
            std::string::npos);
  EXPECT_NE(velmora::installer::Expected(Rule("SERVERKEYSHA256")).find("64 hex digits"),
            std::string::npos);
  EXPECT_NE(velmora::installer::Expected(Rule("JOURNALFILE")).find("'|'"), std::string::npos);
  // Never a line break or a bracket: the text goes into the installer's log
  // as one line, and the installer reads brackets as property references.
  for (const PropertyRule& rule : velmora::installer::PropertyRules()) {
    SCOPED_TRACE(rule.property);
    EXPECT_EQ(velmora::installer::Expected(rule).find_first_of("\r\n[]{}"), std::string::npos);
  }
}

using velmora::installer::Run;
using velmora::installer::ValueChange;
using velmora::installer::ValueFacts;
using Kind = ValueChange::Kind;
// Stands for a fact that is absent. It is not the text "none", which is a given value and asks for
// the registry value to be removed.
constexpr auto none = std::nullopt;

// A value is the installer's own when its marker equals the data found, or when an older release's
// component vouches for it. Data that differs from its marker was changed by hand and is no longer
// the installer's. Uninstalling removes only what is its own; a given property overrides whatever
// is there.
TEST(ValueOwnership, OnlyTheInstallersOwnValuesAreKeptOrRemoved) {
  const ValueChange leave{Kind::kLeave, {}};
  const ValueChange remove{Kind::kRemove, {}};
  const auto write = [](const char* data) { return ValueChange{Kind::kWrite, data}; };
  // Expected only in the upgrade column, and only for values that are not the installer's: the
  // older release is removed first, so a hand-written value has to be put back afterwards.
  const auto restore = [](const char* data) { return ValueChange{Kind::kRestore, data}; };
  const struct {
    const char* what;
    // In order: the given property, the data found in the registry, its marker, then whether the
    // component of 1.1.0 or that of 1.2.0 is installed. The marker "1" proves ownership only
    // together with the 1.2.0 flag; without it, the marker is stale and the value counts as
    // hand-written.
    ValueFacts facts;
    ValueChange install;    // a first install, a repair, a change
    ValueChange upgrade;    // over an older release, which is removed first
    ValueChange uninstall;  // given properties do not count there
  } cases[] = {
      {"given, nothing there",
       {"10.1.2.3", none, none},
       write("10.1.2.3"),
       write("10.1.2.3"),
       leave},
      {"given over a hand-written value",
       {"10.1.2.3", "10.9.9.9", none},
       write("10.1.2.3"),
       write("10.1.2.3"),
       leave},
      {"given over its own",
       {"10.1.2.3", "10.9.9.9", "10.9.9.9"},
       write("10.1.2.3"),
       write("10.1.2.3"),
       remove},
      {"its own, as marked",
       {none, "10.1.2.3", "10.1.2.3"},
       write("10.1.2.3"),
       write("10.1.2.3"),
       remove},
      {"its own, changed by hand since",
       {none, "10.9.9.9", "10.1.2.3"},
       leave,
       restore("10.9.9.9"),
       leave},
      {"its own, deleted by hand", {none, none, "10.1.2.3"}, leave, leave, leave},
      {"written by hand", {none, "10.9.9.9", none}, leave, restore("10.9.9.9"), leave},
      {"1.1.0's: no marker, its component installed",
       {none, "10.1.2.3", none, true, false},
       write("10.1.2.3"),
       write("10.1.2.3"),
       remove},
      {"1.1.0's component, but a marker not its own",
       {none, "10.9.9.9", "1", true, false},
       leave,
       restore("10.9.9.9"),
       leave},
      {"1.2.0's: marker 1, its component installed",
       {none, "10.1.2.3", "1", false, true},
       write("10.1.2.3"),
       write("10.1.2.3"),
       remove},
      {"1.2.0's component without its marker: not given the value",
       {none, "10.9.9.9", none, false, true},
       leave,
       restore("10.9.9.9"),
       leave},
      {"1.2.0's stale marker over a hand-written value",
       {none, "10.9.9.9", "1"},
       leave,
       restore("10.9.9.9"),
       leave},
      {"an older release's component, the value deleted",
       {none, none, "1", true, true},
       leave,
       leave,
       leave},
      {"none over a hand-written pin", {"none", "abc", none}, remove, remove, leave},
      {"none, nothing there", {"none", none, "1"}, remove, remove, leave},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(velmora::installer::Decide(c.facts, Run::kInstall), c.install);
    EXPECT_EQ(velmora::installer::Decide(c.facts, Run::kUpgrade), c.upgrade);
    EXPECT_EQ(velmora::installer::Decide(c.facts, Run::kUninstall), c.uninstall);
  }
}

// Versions are compared number by number, not as text, so 1.10.0 comes after 1.2.0. One that
// cannot be read, such as "", "1" or "1.x.0", counts as a release that marks its values.
TEST(ValueOwnership, TheReleasesThatMarkedTheirValuesOne) {
  for (const char* version :
       {"1.2.0", "1.2.7", "1.3.0", "1.10.0", "2.0.0", "10.0.1", "", "1", "1.x.0", "abc"}) {
    SCOPED_TRACE(version);
    EXPECT_TRUE(velmora::installer::MarksItsValues(version));
  }
  for (const char* version : {"1.1.0", "1.0.0", "1.1.9", "0.9.0"}) {
    SCOPED_TRACE(version);
    EXPECT_FALSE(velmora::installer::MarksItsValues(version));
  }
}

TEST(StationPlan, ItsTextCarriesEveryChangeAndSetting) {
  using velmora::installer::Plan;
  // The checks after the loop refer to plans[1] and plans[3] by index, so a new plan belongs at
  // the end.
  const Plan plans[] = {
      {Run::kInstall, {}, {}},
      {Run::kUninstall,
       {{"ServerAddress", {Kind::kRemove, {}}}, {"ServerKeySHA256", {Kind::kLeave, {}}}},
       {}},
      // Data as it was found in the registry: anything, ";", "=", "|" and a
      // line break among it.
      {Run::kUpgrade,
       {{"ServerAddress", {Kind::kWrite, "a;b=c|d\ne"}},
        {"ServerKeySHA256", {Kind::kRestore, kPin}}},
       {{"TerminalID", "18"}, {"JournalFile", "C:\\Station Journal\\j;1.log"}}},
      {Run::kInstall, {{"ServerAddress", {Kind::kWrite, ""}}}, {{"PortNumber", "1"}}},
  };
  for (const Plan& plan : plans) {
    const std::string text = velmora::installer::EncodePlan(plan);
    SCOPED_TRACE(text);
    // The installer puts the folder before the plan, up to the first "|".
    EXPECT_EQ(text.find_first_of("\r\n|"), std::string::npos);
    EXPECT_EQ(velmora::installer::DecodePlan(text), plan);
  }
  // A change is written as name, "=" and a letter, here R for remove and L for leave, neither with
  // data after it.
  EXPECT_EQ(velmora::installer::EncodePlan(plans[1]),
            "uninstall;ServerAddress=R;ServerKeySHA256=L");
  // A setting has ":" where a change has "=", and its data is in hex: "1" is the byte 0x31. Hex is
  // what keeps a ";", "|" or line break in the data from being read as part of the plan. An empty
  // value leaves the W bare, which still decodes as a write.
  EXPECT_EQ(velmora::installer::EncodePlan(plans[3]), "install;ServerAddress=W;PortNumber:31");
  // One bad item refuses the whole text, so no part of a damaged plan is carried out. Among them
  // are a run word in the wrong case, an empty item after a last ";", a missing name, a name with
  // a space or hyphen, an unknown letter, data after L or R, and hex with an odd digit count.
  for (const char* text :
       {"", "remove", "Install;ServerAddress=L", "install,ServerAddress=L", "install;",
        "install;ServerAddress=L;", "install;ServerAddress", "install;=L", "install;:31",
        "install;Server Address=L", "install;ServerAddress=X", "install;ServerAddress=Lx",
        "install;ServerAddress=R0", "install;ServerAddress=W3", "install;ServerAddress=P0",
        "install;PortNumber:3", "install;PortNumber:xx", "install;Port-Number:31"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(velmora::installer::DecodePlan(text).has_value());
  }
}

}  // namespace
