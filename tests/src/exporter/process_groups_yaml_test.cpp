/*
 * Checks how the process_groups section becomes rules, compiled command line patterns and split
 * name templates, and which message each mistake in it gives. The texts pass through the whole
 * service decoder and not a parser of the section alone, so the reported lines are those of the
 * full document. One test covers a full section, one the ways of leaving it out, and one the
 * errors.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"
#include "src/exporter/process_groups.h"

namespace exporter {
namespace {

// The section as the configuration file's decoding reads it.
errors::Result<ProcessGroupSettings> Decode(const std::string& text) {
  // A load error and a decoding error both come back as the Result's error, so a test sees one
  // message whichever step failed.
  const auto root = yaml_fields::LoadFirstDocument(text);
  if (!root) return std::unexpected(root.error());
  Config config;
  QM_RETURN_IF_ERROR(DecodeServiceSettings(*root, config));
  return config.CollectorOptions.ProcessGroups;
}

// Rules must keep the order of the file. The four of them cover each matcher, and names built from
// a field, from text and field, from a capture, and from text alone.
TEST(ProcessGroupsYamlTest, RulesInOrderWithTheirMatchersAndTemplates) {
  const auto s = Decode(R"(process_groups:
  max_groups: 5
  rules:
    - name: "{{.Comm}}"
      comm: [sshd, bash]
    - name: "db-{{ .Username }}"
      exe: [/usr/lib/postgresql/15/bin/postgres, mysqld]
      user: [postgres, "1001"]
    - name: "{{.ExeBase}}:{{.Matches.app}}"
      cmdline: ['java .*-jar (?P<app>\S+)', '^node (?P<app>\S+)']
    - name: plain
      cmdline: ['^$']
)");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->maxGroups, 5);
  ASSERT_EQ(s->rules.size(), 4u);
  EXPECT_EQ(s->rules[0].comm, (std::vector<std::string>{"sshd", "bash"}));
  // The quoted 1001 stays text beside the user name, so the list holds strings only.
  EXPECT_EQ(s->rules[1].users, (std::vector<std::string>{"postgres", "1001"}));
  EXPECT_EQ(s->rules[1].exe.size(), 2u);
  ASSERT_EQ(s->rules[2].cmdline.size(), 2u);
  // The entries are compiled expressions, and pattern() gives back their source text. Checking the
  // second one shows that the order within a rule is kept as well.
  EXPECT_EQ(s->rules[2].cmdline[1]->pattern(), "^node (?P<app>\\S+)");

  using K = NamePart::Kind;
  // Reduces a rule's name to pairs of kind and text, which can be compared as a whole, order
  // included.
  const auto kinds = [](const ProcessGroupRule& r) {
    std::vector<std::pair<K, std::string>> out;
    for (const auto& p : r.nameParts) out.emplace_back(p.kind, p.text);
    return out;
  };
  EXPECT_EQ(kinds(s->rules[0]),
            (std::vector<std::pair<K, std::string>>{{K::kComm, ""}}));
  // "db-{{ .Username }}" splits into the text "db-" and a field. The spaces inside the braces
  // leave no trace, and a field's own text is empty.
  EXPECT_EQ(kinds(s->rules[1]), (std::vector<std::pair<K, std::string>>{
                                    {K::kText, "db-"}, {K::kUsername, ""}}));
  // A capture is the one field here that carries text, the name to look up: {{.Matches.app}}
  // becomes kMatch with "app".
  EXPECT_EQ(kinds(s->rules[2]),
            (std::vector<std::pair<K, std::string>>{
                {K::kExeBase, ""}, {K::kText, ":"}, {K::kMatch, "app"}}));
  EXPECT_EQ(kinds(s->rules[3]),
            (std::vector<std::pair<K, std::string>>{{K::kText, "plain"}}));
}

// Leaving out the section, giving it no value and giving rules no value all decode without error
// to no rules and the default limit.
TEST(ProcessGroupsYamlTest, AbsentOrNullMeansNoGroups) {
  for (const char* text :
       {"port: 1\n", "process_groups:\n", "process_groups:\n  rules:\n"}) {
    const auto s = Decode(text);
    ASSERT_TRUE(s) << text;
    EXPECT_TRUE(s->rules.empty()) << text;
    EXPECT_EQ(s->maxGroups, ProcessGroupSettings::kDefaultMaxGroups) << text;
  }
}

// Each error names the line and what is wrong.
TEST(ProcessGroupsYamlTest, ErrorsNameTheLineAndTheFault) {
  struct Case {
    const char* body;  // below "process_groups:"
    const char* error;
  };
  const Case cases[] = {
      {" [a]", "line 1: process_groups: must be a mapping (max_groups, rules)"},
      {"\n  groups: []",
       "line 2: process_groups: unknown key \"groups\" (the keys are "
       "max_groups and rules)"},
      {"\n  max_groups: 0",
       "line 2: process_groups: max_groups must be 1 or "
       "more"},
      {"\n  max_groups: many",
       "line 2: cannot unmarshal !!str \"many\" into "
       "int64"},
      {"\n  rules: {a: 1}", "line 2: process_groups: rules must be a list"},
      {"\n  rules:\n    - sshd",
       "line 3: process_groups: rule 1 must be a mapping"},
      {"\n  rules:\n    - comm: [sshd]",
       "line 3: process_groups: rule 1 has "
       "no name"},
      {"\n  rules:\n    - name: a\n      comm: [a]\n    - name: idle\n"
       "      user: [root]",
       "line 5: process_groups: rule 2 (\"idle\") can never match: it needs "
       "comm, exe or cmdline"},
      {"\n  rules:\n    - name: a\n      cmd_line: [a]",
       "line 4: process_groups: rule 1: unknown key \"cmd_line\" (the keys "
       "are name, comm, exe, cmdline and user)"},
      {"\n  rules:\n    - name: a\n      comm: sshd",
       "line 4: process_groups: comm must be a list of text"},
      {"\n  rules:\n    - name: a\n      exe: ['']",
       "line 4: process_groups: an empty exe entry"},
      {"\n  rules:\n    - name: a\n      cmdline: ['(unclosed']",
       "line 4: process_groups: rule 1: cmdline \"(unclosed\": missing ): "
       "(unclosed"},
      {"\n  rules:\n    - name: '{{.Pid}}'\n      comm: [a]",
       "line 3: process_groups: name \"{{.Pid}}\": unknown field \".Pid\" "
       "(the fields are .Comm, .ExeBase, .Username and .Matches.NAME)"},
      {"\n  rules:\n    - name: 'x{{.Comm'\n      comm: [a]",
       "line 3: process_groups: name \"x{{.Comm\": \"{{\" without \"}}\""},
      {"\n  rules:\n    - name: '{{.Matches.app}}'\n      cmdline: ['(?P<ap>"
       "x)']\n      comm: [a]",
       "line 3: process_groups: rule 1 (\"{{.Matches.app}}\"): no cmdline "
       "pattern has a capture named \"app\""},
  };
  for (const auto& c : cases) {
    const auto s = Decode(std::string("process_groups:") + c.body + "\n");
    ASSERT_FALSE(s) << c.body;
    // The full message is compared, so any change of wording has to be made in the table too.
    EXPECT_EQ(s.error().message(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace exporter
