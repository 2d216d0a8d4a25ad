// The filter list of a policy document and the filters built from it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "logs/filter_factory.h"
#include "logs/process_and_filter.h"
#include "tests/transform/transform_helpers.h"

namespace Quarvelon::Logs {
void PrintTo(const FilterSpec& spec, std::ostream* out) {
  *out << "{" << spec.kind << ", \"" << qv::platform::Utf16ToUtf8(spec.value) << "\"}";
}
}  // namespace Quarvelon::Logs

namespace {

using Quarvelon::Logs::AddPolicyFilters;
using Quarvelon::Logs::FilterSpec;
using Quarvelon::Logs::kFilterProgrammatic;
using Quarvelon::Logs::kFilterRegex;
using Quarvelon::Logs::ProcessAndFilter;
using Quarvelon::Logs::ProcessAndFilterSettings;
using Quarvelon::Logs::ReadProcessAndFilterSettings;

TEST(PolicyFilterList, ReadsTheFiltersAndTheErrorExtension) {
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::u16string> errorExtension;
    std::vector<FilterSpec> filters;
    std::size_t wrongTypes;
  };
  const Case cases[] = {
      {"both kinds in document order, entities decoded, UTF-8 converted",
       R"(<logmgr errorextension="bad" uploadperiod="60"><processandfilter nbthreads="2"><filters>
            <filter type="programmatic" filepath="/opt/f)" "\xC3\xA9" R"(/libf.so"/>
            <anything type="regex" regex="&lt;RegExFilter/&gt;"/>
            <filter type="regex" regex="caf&#xE9;"/>
          </filters></processandfilter></logmgr>)",
       u"bad",
       {{kFilterProgrammatic, u"/opt/f\u00E9/libf.so"}, {kFilterRegex, u"<RegExFilter/>"}, {kFilterRegex, u"caf\u00E9"}},
       0},
      {"root name and types compare without regard to case",
       R"(<LogMgr><processandfilter><filters><f type="Regex" regex="r"/><f type="PROGRAMMATIC" filepath="p"/>
          </filters></processandfilter></LogMgr>)",
       std::nullopt,
       {{kFilterRegex, u"r"}, {kFilterProgrammatic, u"p"}},
       0},
      {"an entry without the attribute its type needs, or without type, is skipped silently",
       R"(<logmgr><processandfilter><filters><f type="regex" filepath="p"/><f regex="r"/><!-- note -->text
          <f type="programmatic" regex="r"/></filters></processandfilter></logmgr>)",
       std::nullopt,
       {},
       0},
      {"an unknown type is skipped and counted",
       R"(<logmgr><processandfilter><filters><f type="script" regex="r"/><f type="regex" regex="ok"/>
          </filters></processandfilter></logmgr>)",
       std::nullopt,
       {{kFilterRegex, u"ok"}},
       1},
      {"only the first processandfilter and its first filters count",
       R"(<logmgr errorextension=""><compress><filters><f type="regex" regex="no"/></filters></compress>
          <processandfilter><filters><f type="regex" regex="first"/></filters>
            <filters><f type="regex" regex="second"/></filters></processandfilter>
          <processandfilter><filters><f type="regex" regex="third"/></filters></processandfilter></logmgr>)",
       u"",
       {{kFilterRegex, u"first"}},
       0},
      {"element names other than the root's are exact",
       R"(<logmgr><ProcessAndFilter><filters><f type="regex" regex="no"/></filters></ProcessAndFilter></logmgr>)",
       std::nullopt,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessAndFilterSettings settings;
    ASSERT_TRUE(ReadProcessAndFilterSettings(c.document, settings));
    EXPECT_EQ(settings.errorExtension, c.errorExtension);
    EXPECT_EQ(settings.filters, c.filters);
    EXPECT_EQ(settings.wrongTypes, c.wrongTypes);
  }
}

TEST(PolicyFilterList, RefusesDocumentsWithoutALogmgrRoot) {
  for (const std::string document : {"", "not xml at all", "<policy><processandfilter/></policy>", "<!-- only -->"}) {
    SCOPED_TRACE(document);
    ProcessAndFilterSettings settings;
    settings.wrongTypes = 42;
    std::string error;
    EXPECT_FALSE(ReadProcessAndFilterSettings(document, settings, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(settings.wrongTypes, 42u);  // left as it was
  }
}

// Entries whose filter cannot be built are dropped; the others are
// registered in order.
TEST(PolicyFilterList, RegistersTheFiltersThatLoad) {
  qvtest::TransformMachine machine;
  ProcessAndFilter stage(0, nullptr, &machine.crypto, machine.env);
  const std::vector<FilterSpec> specs = {
      {kFilterRegex, u"<RegExFilter><RegExRule keep=\"0\"/></RegExFilter>"},
      {kFilterRegex, u"<RegExFilter><RegExRule><RegExObject field=\"1\" expression=\"(\"/></RegExRule></RegExFilter>"},
      {kFilterRegex, u"<RegExFilter><unclosed"},
      {kFilterProgrammatic, u"/nonexistent/libfilter.so"},
      {7, u"<RegExFilter/>"},
      {kFilterRegex, u"<other/>"},
  };
  EXPECT_EQ(AddPolicyFilters(stage, specs), 2u);
  EXPECT_EQ(stage.FilterCount(), 2u);
  EXPECT_FALSE(stage.AddFilter(nullptr));
  EXPECT_EQ(stage.FilterCount(), 2u);
}


TEST(PolicyFilterList, RefusesADocumentNestedTooDeeply) {
  std::string document = "<logmgr>";
  for (int i = 0; i < 60000; ++i) document += "<a>";
  ProcessAndFilterSettings settings;
  std::string error;
  EXPECT_FALSE(ReadProcessAndFilterSettings(document, settings, &error));
  EXPECT_EQ(error, "the document is nested deeper than 256 elements");
}

}  // namespace
