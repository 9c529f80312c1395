#include "metrics/desc.h"

#include <gtest/gtest.h>

namespace voltkeeper::metrics {
namespace {

TEST(Desc, TextListsEveryPart) {
  Desc desc("cpp_info", "Info \"x\"", {{"version", "g++ 12"}, {"arch", "x86"}}, {"a", "b"});
  EXPECT_EQ(desc.text(),
            "Desc{fqName: \"cpp_info\", help: \"Info \\\"x\\\"\", "
            "constLabels: {arch=\"x86\",version=\"g++ 12\"}, variableLabels: [a b]}");
  EXPECT_FALSE(desc.error());
}

TEST(Desc, IdentityIsNameAndConstLabelValues) {
  Desc a("m", "h", {{"x", "1"}});
  Desc b("m", "other help", {{"y", "1"}});
  Desc c("m", "h", {{"x", "2"}});
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a.id(), c.id());
  EXPECT_NE(Desc("m", "h").id(), a.id());
}

TEST(Desc, KeepsTheFirstProblem) {
  struct Case {
    const char* label;
    Desc desc;
    const char* error;
  } cases[] = {
      {"valid", Desc("ups_load", "h"), nullptr},
      {"colon allowed", Desc("a:b_1", "h"), nullptr},
      {"digit first", Desc("1ups", "h"), "\"1ups\" is not a valid metric name"},
      {"dash", Desc("ups-load", "h"), "\"ups-load\" is not a valid metric name"},
      {"empty name", Desc("", "h"), "\"\" is not a valid metric name"},
      {"empty help", Desc("ups_load", ""), "empty help string for metric \"ups_load\""},
      {"reserved label", Desc("m", "h", {{"__x", "1"}}), "label name \"__x\" is not valid"},
      {"colon in label", Desc("m", "h", {}, {"a:b"}), "label name \"a:b\" is not valid"},
      {"duplicate label", Desc("m", "h", {{"a", "1"}}, {"a"}),
       "duplicate label names in metric \"m\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.error == nullptr) {
      EXPECT_FALSE(c.desc.error());
    } else {
      ASSERT_TRUE(c.desc.error());
      EXPECT_EQ(c.desc.error()->text, c.error);
    }
  }
}

}  // namespace
}  // namespace voltkeeper::metrics
