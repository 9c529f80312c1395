#include "poller.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "ups.h"

namespace voltkeeper {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Turns a value into the text used in expected strings. Infinities and NaN are spelled out here,
// and finite values get to_chars' shortest form that reads back to the same double, so 13.6 gives
// "13.6" and 100 gives "100".
std::string render(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, so the conversion fits and ec needs
  // no check.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

std::string readFixture(const std::string& name) {
  // Binary mode keeps the line endings exactly as stored, which matters because a carriage return
  // would become part of a value.
  std::ifstream in(std::string(VOLTKEEPER_FIXTURES) + "/upsc/" + name, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened yields an empty string, so a missing fixture shows up as a failed
  // comparison in the caller.
  text << in.rdbuf();
  return text.str();
}

const UpsPatterns& patterns() {
  // Compiled on the first call and shared by all tests in the process. A pattern that does not
  // compile aborts the whole run, since no gauge test could mean anything without it.
  static const UpsPatterns compiled = [] {
    Result<UpsPatterns> p = compileUpsPatterns();
    if (!p) std::abort();
    return std::move(*p);
  }();
  return compiled;
}

// A fresh gauge set registered in a registry of its own, as recordMetrics leaves the process's.
struct Fixture {
  UpsGauges gauges = makeUpsGauges();
  metrics::Registry registry;
  // Must stay declared after gauges: members are initialised in declaration order and the bindings
  // are built from that set.
  Bindings bindings = upsBindings(patterns(), gauges);

  Fixture() {
    if (!registerUpsGauges(gauges, registry)) std::abort();
  }
  void setAll(double value) {
    // Goes through the gauge set and not the registry, so it reaches withdrawn gauges too. It also
    // marks each gauge as set, so none shows as absent afterwards.
    for (const auto& g : gauges.inOrder()) g->set(value);
  }
  // The registered gauges with their values, in registration order: "ups_load=23 ...", and
  // "ups_load=absent" for one no output has set yet.
  std::string state() const {
    std::string out;
    // Walks the registry, which separates two cases: a withdrawn gauge is missing from the text
    // altogether, while a registered one without a value reads "absent".
    for (const auto& collector : registry.collectors()) {
      // The unchecked downcast holds because the tests put nothing but gauges into this registry.
      auto gauge = std::static_pointer_cast<metrics::Gauge>(collector);
      if (!out.empty()) out += ' ';
      out += gauge->desc().fqName() + "=" + (gauge->isSet() ? render(gauge->value()) : "absent");
    }
    return out;
  }
};

// The limits of double shape several rows. 2.4e-324 is less than half the smallest subnormal,
// about 4.94e-324, and so rounds to 0, while 4.9e-324 rounds to that subnormal.
// 1.7976931348623159e308 lies past the point where rounding still gives the largest finite double,
// so it becomes infinity.
TEST(ParseValue, AcceptsExactlyTheDecimalAndSpecialForms) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"95.5", 95.5},
      {"100", 100},
      {"+1", 1},
      {"-2.5", -2.5},
      {".5", 0.5},
      {"5.", 5},
      {"-.5e1", -5},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-1", 2.5},
      {"007", 7},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992},  // halfway between two doubles: ties to even
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1.7976931348623159e308", kInf},
      {"1e999", kInf},
      {"1e99999999999999999999999", kInf},
      {"4.9e-324", 4.9e-324},
      {"-4.9e-324", -4.9e-324},
      {"2.4e-324", 0},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0},
      {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       kInf},
      {"0e99999", 0},
      {"-0", -0.0},
      {"inf", kInf},
      {"+inf", kInf},
      {"-Inf", -kInf},
      {"INFINITY", kInf},
      {"-infinity", -kInf},
      {"-INF", -kInf},
      // Not numbers: all give 0.
      {"", 0},
      {"n/a", 0},
      {"+", 0},
      {"-", 0},
      {".", 0},
      {"1e", 0},
      {"1e+", 0},
      {"e5", 0},
      {"1.2.3", 0},
      {"1..2", 0},
      {"0x10", 0},
      {"0x1p3", 0},
      {" 1", 0},
      {"1 ", 0},
      {" 100", 0},
      {"100\r", 0},
      {"1_000", 0},
      {"1,5", 0},
      {"++1", 0},
      {"+-1", 0},
      {"1e5.0", 0},
      {"infinit", 0},
      {"infinityy", 0},
      {"in", 0},
      {"nan(1)", 0},
      {"+nan", 0},
      {"-nan", 0},
      {"12abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    double got = parseValue(c.text);
    // Compares bits because == treats 0.0 and -0.0 as equal: "-0" and "-1e-400" must keep their
    // sign, and rejected text must give positive zero.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(c.want))
        << render(got) << " vs " << render(c.want);
  }
  // NaN is tested apart from the table since it has many bit patterns and never equals itself.
  for (const char* text : {"nan", "NaN", "NAN", "nAn"}) {
    EXPECT_TRUE(std::isnan(parseValue(text))) << text;
  }
  // The explicit length keeps the zero byte in the view. Read as a C string this would be "1" and
  // give 1; with both bytes seen it is not a number.
  EXPECT_EQ(parseValue(std::string_view("1\0", 2)), 0);
}

TEST(ParseValue, IgnoresTheGlobalLocale) {
  // A default-constructed locale is a copy of the current global one, kept for restoring below.
  std::locale previous;
  try {
    // The named constructor throws when the locale is not installed, before the global one is
    // replaced, so the skip has nothing to restore.
    std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no de_DE.UTF-8 locale here";
  }
  double point = parseValue("95.5");
  double comma = parseValue("95,5");
  // Restored before the checks, so that any failure message is formatted under the previous
  // locale.
  std::locale::global(previous);
  EXPECT_EQ(point, 95.5);
  EXPECT_EQ(comma, 0);
}

TEST(StatusCode, MapsTheTwelveWordsWholeAndCaseSensitive) {
  const char* words[] = {"CAL", "TRIM", "BOOST",  "OL",  "OB",   "OVER",
                         "LB",  "RB",   "BYPASS", "OFF", "CHRG", "DISCHRG"};
  // The position in the array is the expected code: "OL" at index 3 is the 3=Online of the
  // ups_status help text.
  for (int code = 0; code < 12; ++code) {
    EXPECT_EQ(statusCode(words[code]), code) << words[code];
  }
  // Near misses in case, surrounding space, carriage return, prefix and extension. Each must give
  // no code at all, since 0 already means calibration.
  for (const char* word :
       {"", "ol", "Ol", "OL CHRG", "OL ", " OL", "OL\r", "O", "OLB", "DISCHRGX"}) {
    EXPECT_EQ(statusCode(word), std::nullopt) << '"' << word << '"';
  }
}

TEST(UpsGauges, NamesAndHelpTextsInRegistrationOrder) {
  const std::pair<const char*, const char*> want[] = {
      {"battery_charge", "Current battery charge (percent)"},
      {"battery_pack", "Number of battery packs on the UPS"},
      {"battery_voltage", "Current battery voltage"},
      {"battery_voltage_nominal", "Nominal battery voltage"},
      {"input_voltage", "Current input voltage"},
      {"input_voltage_nominal", "Nominal input voltage"},
      {"output_voltage", "Current output voltage"},
      {"output_voltage_nominal", "Nominal output voltage"},
      {"ups_power_nominal", "Nominal ups power"},
      {"ups_temp", "UPS Temperature (degrees C)"},
      {"ups_load", "Current UPS load (percent)"},
      {"ups_status",
       "Current UPS Status (0=Calibration, 1=SmartTrim, 2=SmartBoost, 3=Online, 4=OnBattery, "
       "5=Overloaded, 6=LowBattery, 7=ReplaceBattery, 8=OnBypass, 9=Off, 10=Charging, "
       "11=Discharging)"},
  };
  Fixture f;
  auto registered = f.registry.collectors();
  ASSERT_EQ(registered.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    auto gauge = std::static_pointer_cast<metrics::Gauge>(registered[i]);
    // Compares pointers: the registry must hold the very objects of the gauge set, or values set
    // through the set would not reach what is collected.
    EXPECT_EQ(gauge, f.gauges.inOrder()[i]);
    EXPECT_EQ(gauge->desc().fqName(), want[i].first);
    EXPECT_EQ(gauge->desc().help(), want[i].second);
    EXPECT_FALSE(gauge->desc().error());
    EXPECT_EQ(std::bit_cast<uint64_t>(gauge->value()), 0u);
  }
  EXPECT_EQ(f.gauges.upsStatus->desc().help().size(), 178u);
  // The gauge set can be registered once only.
  EXPECT_FALSE(registerUpsGauges(f.gauges, f.registry));
  // A second set of new objects with the same names is refused as well, so the clash does not
  // depend on object identity.
  EXPECT_FALSE(registerUpsGauges(makeUpsGauges(), f.registry));
}

TEST(UpsPatterns, AreTheGivenExpressions) {
  // One whitespace character after the colon is consumed outside the capture and the rest of the
  // line is the value. Hence "battery.charge:  100" captures " 100", which parses to 0. Nothing
  // anchors the name at the line start, so "myups.load: 5" also matches ups.load.
  EXPECT_EQ(patterns().batteryChargeRegex->pattern(), "(?:battery[.]charge:(?:\\s)(.*))");
  EXPECT_EQ(patterns().batteryVoltageNominalRegex->pattern(),
            "(?:battery[.]voltage[.]nominal:(?:\\s)(.*))");
  EXPECT_EQ(patterns().upsTempRegex->pattern(), "(?:ups[.]temperature:(?:\\s)(.*))");
  EXPECT_EQ(patterns().upsStatusRegex->pattern(), "(?:ups[.]status:(?:\\s)(.*))");
  Bindings bindings = upsBindings(patterns(), makeUpsGauges());
  for (const Binding& binding : bindings) {
    EXPECT_TRUE(binding.pattern->ok());
    // The single capturing group is the value; the (?:...) groups do not count. Adding a capture
    // before it would shift the value to another group number.
    EXPECT_EQ(binding.pattern->NumberOfCapturingGroups(), 1);
  }
}

TEST(ApplyOutput, SetsOrWithdrawsEachGauge) {
  const std::string all = readFixture("real.txt");
  const std::string allValues =
      "battery_charge=100 battery_pack=1 battery_voltage=13.6 battery_voltage_nominal=12 "
      "input_voltage=230.4 input_voltage_nominal=230 output_voltage=230.1 "
      "output_voltage_nominal=230 ups_power_nominal=1000 ups_temp=30.5 ups_load=23";
  const std::string allUnchanged =
      "battery_charge=42 battery_pack=42 battery_voltage=42 battery_voltage_nominal=42 "
      "input_voltage=42 input_voltage_nominal=42 output_voltage=42 output_voltage_nominal=42 "
      "ups_power_nominal=42 ups_temp=42 ups_load=42 ups_status=42";
  // Filler without any wanted variable, placed before and after the real output to show that
  // neither size nor position changes the result.
  std::string megabyte;
  while (megabyte.size() < (1u << 20)) megabyte += "driver.parameter.filler: 0123456789abcdef\n";
  struct Case {
    const char* label;
    std::string output;
    std::string want;  // every gauge preset to 42 before the output is applied
  } cases[] = {
      {"captured upsc output", all, allValues + " ups_status=3"},
      {"one number", "battery.charge: 95.5\n", "battery_charge=95.5"},
      {"not a number", "battery.charge: n/a\n", "battery_charge=0"},
      {"overflow", "battery.charge: 1e999\n", "battery_charge=+Inf"},
      {"NaN", "battery.charge: NaN\n", "battery_charge=NaN"},
      {"-INF", "battery.charge: -INF\n", "battery_charge=-Inf"},
      {"doubled space", "battery.charge:  100\n", "battery_charge=0"},
      {"CR LF", "battery.charge: 100\r\nups.status: OL\r\n", "battery_charge=0 ups_status=42"},
      {"first occurrence counts", "ups.load: 10\nups.load: 20\nups.status: OB\nups.status: OL\n",
       "ups_load=10 ups_status=4"},
      {"nominal alone", "battery.voltage.nominal: 12\ninput.voltage.nominal: 230\n",
       "battery_voltage_nominal=12 input_voltage_nominal=230"},
      {"multi-word status", "ups.status: OL CHRG\n", "ups_status=42"},
      {"lower-case status", "ups.status: ol\n", "ups_status=42"},
      {"empty status", "ups.status: \n", "ups_status=42"},
      {"empty output", "", ""},
      {"no trailing line feed", "ups.load: 23", "ups_load=23"},
      {"tab after the colon", "ups.load:\t23\n", "ups_load=23"},
      {"line feed after the colon takes the next line", "ups.load:\n23\n", "ups_load=23"},
      {"vertical tab is no separator", "ups.load:\v23\n", ""},
      {"no separator", "ups.load:23\n", ""},
      {"longer name ending in the wanted one", "myups.load: 5\n", "ups_load=5"},
      {"value runs to the end of the line", "ups.load: 23 percent\n", "ups_load=0"},
      {"bytes that are not UTF-8 belong to the value", "ups.load: 23\xff\n", "ups_load=0"},
      {"status word among others", "ups.status: OB\nups.load: 1e-400\n", "ups_load=0 ups_status=4"},
      {"megabyte of output", megabyte + all + megabyte, allValues + " ups_status=3"},
      // upsd's answer while its driver has no data yet sets and withdraws nothing.
      {"WAIT alone", "ups.status: WAIT\n", allUnchanged},
      {"WAIT beside other variables", "battery.charge: 5\nups.status: WAIT\n", allUnchanged},
      {"WAIT first, another status later", "ups.status: WAIT\nups.status: OL\n", allUnchanged},
      {"another status first, WAIT later", "ups.status: OL\nups.status: WAIT\n", "ups_status=3"},
      {"WAIT with CR", "ups.status: WAIT\r\n", "ups_status=42"},
      {"wait in lower case", "ups.status: wait\n", "ups_status=42"},
      {"WAIT among other words", "ups.status: WAIT OL\n", "ups_status=42"},
      {"WAIT as another variable's value", "ups.load: WAIT\n", "ups_load=0"},
  };
  // With 42 preset, each outcome is visible: a variable that is missing withdraws its gauge, a bad
  // number sets 0, and an unknown status word leaves 42. For "battery.charge: 100\r\nups.status:
  // OL\r\n" the captures are "100\r" and "OL\r", giving battery_charge=0 and ups_status=42, with
  // the other ten gauges gone. If the first ups.status is exactly WAIT, nothing changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.setAll(42);
    applyOutput(c.output, f.bindings, f.registry);
    EXPECT_EQ(f.state(), c.want);
  }
}

TEST(ApplyOutput, NoGaugeIsShownBeforeAnOutputSetsIt) {
  const std::string absent =
      "battery_charge=absent battery_pack=absent battery_voltage=absent "
      "battery_voltage_nominal=absent input_voltage=absent input_voltage_nominal=absent "
      "output_voltage=absent output_voltage_nominal=absent ups_power_nominal=absent "
      "ups_temp=absent ups_load=absent ups_status=absent";
  struct Case {
    const char* label;
    std::vector<std::string> outputs;  // applied in turn to fresh gauges
    std::string want;
  } cases[] = {
      {"before the first output", {}, absent},
      {"WAIT keeps them so",
       {"ups.status: WAIT\n", "battery.charge: 5\nups.status: WAIT\n"},
       absent},
      {"a combined status gives no code",
       {"battery.charge: 90\nups.status: OL CHRG\n"},
       "battery_charge=90 ups_status=absent"},
      {"an unknown word neither", {"ups.status: ol\n", "ups.status: \n"}, "ups_status=absent"},
      {"until a single word",
       {"ups.status: OL CHRG\n", "ups.status: OB\n", "ups.status: OB LB\n"},
       "ups_status=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // All outputs of a case go to the same gauges, so effects add up: "OL CHRG" leaves the status
    // absent, "OB" sets 4, and "OB LB" then leaves that 4 alone.
    for (const std::string& output : c.outputs) applyOutput(output, f.bindings, f.registry);
    EXPECT_EQ(f.state(), c.want);
    // What is not set is not collected: no family, no sample of 0.
    for (const auto& collector : f.registry.collectors()) {
      auto gauge = std::static_pointer_cast<metrics::Gauge>(collector);
      std::vector<metrics::Collected> collected;
      gauge->collect(collected);
      EXPECT_EQ(collected.size(), gauge->isSet() ? 1u : 0u) << gauge->desc().fqName();
    }
  }
  // Set once, a gauge keeps collecting, whatever value it was given (NaN included).
  metrics::Gauge gauge("g", "h", metrics::Gauge::Start::kAbsent);
  gauge.set(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(gauge.isSet());
  // Another NaN, with different bits: whether a gauge is set must not be inferred from the value
  // it holds.
  gauge.set(std::bit_cast<double>(uint64_t{0x7ff4'0000'5e70'0000}));
  EXPECT_TRUE(gauge.isSet());
}

TEST(ApplyOutput, WithdrawnGaugeStaysWithdrawnWhenItsVariableReturns) {
  const std::string all = readFixture("real.txt");
  std::string withoutPacks = all;
  // Removes the whole 17-byte line, line feed included. If the fixture lost this line, find would
  // return npos and erase would throw std::out_of_range.
  withoutPacks.erase(withoutPacks.find("battery.packs: 1\n"), 17);
  Fixture f;
  applyOutput(all, f.bindings, f.registry);
  EXPECT_EQ(f.registry.collectors().size(), 12u);

  applyOutput(withoutPacks, f.bindings, f.registry);
  std::string state = f.state();
  EXPECT_EQ(state.find("battery_pack="), std::string::npos) << state;
  EXPECT_EQ(f.registry.collectors().size(), 11u);

  std::string twoPacks = all;
  // Replaces 16 bytes, without the line feed, by text of equal length, so only the pack count
  // differs from the first output.
  twoPacks.replace(twoPacks.find("battery.packs: 1"), 16, "battery.packs: 2");
  applyOutput(twoPacks, f.bindings, f.registry);
  // The other eleven variables are unchanged, so the text would differ only if battery_pack had
  // been registered again.
  EXPECT_EQ(f.state(), state);
  // The value is still set, though nobody reads it any more.
  EXPECT_EQ(f.gauges.batteryPacks->value(), 2);
}

std::string fixturePath(const std::string& name) {
  return std::string(VOLTKEEPER_FIXTURES) + "/upsc/" + name;
}

TEST(RunPoller, FirstCycleAtOncePauseAfterEachRun) {
  Fixture f;
  std::stop_source stop;
  auto started = std::chrono::steady_clock::now();
  // The fixture and the stop source are declared before the thread, so they outlive it: the
  // jthread is destroyed first and joins while both still exist.
  std::jthread poller([&] {
    runPoller(fixturePath("sleep.sh"), "sim", f.bindings, f.registry,
              std::chrono::milliseconds(200), stop.get_token());
  });
  // First cycle: 0.3 s of upsc, then the status is set; every other gauge is withdrawn.
  auto waitFor = [&](auto done) {
    // The ten seconds count from the start of the test, not from this call. On a time-out the
    // returned duration is about 10 s, which then breaks the caller's upper bound.
    while (!done() && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::steady_clock::now() - started;
  };
  auto first = waitFor([&] { return f.gauges.upsStatus->value() == 4; });
  EXPECT_LT(first, std::chrono::milliseconds(1500));
  // Checked without a further wait, so the withdrawals have to be done by the time the status
  // reads 4.
  EXPECT_EQ(f.state(), "ups_status=4");
  // The next run starts 0.2 s after the first one ended and takes 0.3 s again.
  f.gauges.upsStatus->set(0);
  auto second = waitFor([&] { return f.gauges.upsStatus->value() == 4; });
  // Pause and run add up to 500 ms; 50 ms are left for the first change being noticed late. A
  // pause counted from the start of a run would give only about 300 ms and fail here.
  EXPECT_GE(second - first, std::chrono::milliseconds(450));
  EXPECT_LT(second - first, std::chrono::milliseconds(2000));
  // The poller watches this source's token, not the jthread's own, so the join at the end of the
  // scope depends on this request.
  stop.request_stop();
}

TEST(RunPoller, WaitCyclesLeaveEveryGaugeForTheNextCycle) {
  testing::TempDir dir("voltkeeper-poller");
  // This path is passed where the UPS name goes, and the count of runs is read back from that
  // file.
  std::string runs = (dir.path() / "runs").string();
  Fixture f;
  f.setAll(42);
  std::stop_source stop;
  std::jthread poller([&] {
    runPoller(fixturePath("wait-then-ready.sh"), runs, f.bindings, f.registry,
              std::chrono::milliseconds(50), stop.get_token());
  });
  auto waitFor = [&](auto done) {
    // Here the limit starts anew with each call, and the condition is evaluated once more after
    // the loop to give the result.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  // The third run has started, so both WAIT cycles are done; it answers 0.3 s later.
  ASSERT_TRUE(waitFor([&] { return testing::readFile(runs) == "3\n"; }));
  // Has to be read within the 0.3 s before the third run answers. All twelve gauges still at 42
  // show that the WAIT cycles neither set nor withdrew one.
  EXPECT_EQ(f.state(),
            "battery_charge=42 battery_pack=42 battery_voltage=42 battery_voltage_nominal=42 "
            "input_voltage=42 input_voltage_nominal=42 output_voltage=42 "
            "output_voltage_nominal=42 ups_power_nominal=42 ups_temp=42 ups_load=42 "
            "ups_status=42");
  ASSERT_TRUE(waitFor([&] { return f.gauges.upsStatus->value() == 3; }));
  // All twelve gauges appear with fresh values. Had a WAIT cycle withdrawn one, it would be
  // missing here, as a withdrawn gauge does not return.
  EXPECT_EQ(f.state(),
            "battery_charge=100 battery_pack=1 battery_voltage=13.6 battery_voltage_nominal=12 "
            "input_voltage=230.4 input_voltage_nominal=230 output_voltage=230.1 "
            "output_voltage_nominal=230 ups_power_nominal=1000 ups_temp=30.5 ups_load=23 "
            "ups_status=3");
  stop.request_stop();
}

}  // namespace
}  // namespace voltkeeper
