// The node graph that a YAML text parses into: shape, positions, anchors and aliases, and how
// a failure is kept with the part read before it.
#include <gtest/gtest.h>

#include <string>

#include "yaml/document.h"

namespace velmora::yaml {
namespace {

TEST(YamlDocumentTest, NodesKeepTheirShapeTextStyleAndTag) {
  const Document document("a: 'x'\nb: [1, !t {c: d}]\n");
  ASSERT_FALSE(document.error().has_value());
  EXPECT_FALSE(document.has_more_documents());
  const Node* root = document.root();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->kind, NodeKind::Mapping);
  ASSERT_EQ(root->items.size(), 4u);
  EXPECT_EQ(root->items[0]->text, "a");
  EXPECT_EQ(root->items[1]->text, "x");
  EXPECT_EQ(root->items[1]->style, ScalarStyle::SingleQuoted);
  const Node* sequence = root->items[3];
  ASSERT_EQ(sequence->kind, NodeKind::Sequence);
  EXPECT_EQ(sequence->mark.line, 1u);
  EXPECT_EQ(sequence->mark.column, 3u);
  ASSERT_EQ(sequence->items.size(), 2u);
  const Node* tagged = sequence->items[1];
  EXPECT_EQ(tagged->kind, NodeKind::Mapping);
  ASSERT_NE(tagged->tag, nullptr);
  EXPECT_EQ(*tagged->tag, "!t");
  EXPECT_TRUE(tagged->has_local_tag());
  EXPECT_FALSE(tagged->truncated);
  // Every node and every end of a collection counts once: 3 collections (6 events) and 6 scalars.
  EXPECT_EQ(document.event_count(), 12u);
}

TEST(YamlDocumentTest, AliasesPointAtTheLatestNodeOfTheirAnchor) {
  const Document document("- &a x\n- *a\n- &a [*a]\n- *a\n");
  ASSERT_FALSE(document.error().has_value());
  const auto& items = document.root()->items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1]->kind, NodeKind::Alias);
  EXPECT_EQ(items[1]->target, items[0]);
  // A collection's anchor is known from its start: the alias inside it points back at it.
  ASSERT_EQ(items[2]->items.size(), 1u);
  EXPECT_EQ(items[2]->items[0]->target, items[2]);
  EXPECT_EQ(items[3]->target, items[2]);
  EXPECT_EQ(&alias_target(*items[3]), items[2]);
  EXPECT_EQ(&alias_target(*items[0]), items[0]);
}

TEST(YamlDocumentTest, TextsWithoutADocumentGiveAVoidRootAtTheirEnd) {
  for (const std::string text : {"", "# only a comment\n", "\n\n"}) {
    SCOPED_TRACE(text);
    const Document document(text);
    ASSERT_NE(document.root(), nullptr);
    EXPECT_EQ(document.root()->kind, NodeKind::Void);
    EXPECT_EQ(document.root()->mark.index, text.size());
    EXPECT_FALSE(document.error().has_value());
  }
}

TEST(YamlDocumentTest, FailuresAreKeptWithWhatWasReadBeforeThem) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    std::size_t items;  // of the root, which was cut short
  };
  const Case cases[] = {
      {"unknown anchor", "a: 1\nb: *nope\n", "unknown anchor at line 2 column 4", 3},
      {"syntax error", "a: 1\nb: [2\n",
       "did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at line 2 column 4", 4},
      {"too deep", "a: 1\nb: " + std::string(Document::kMaxDepth, '[') + std::string(Document::kMaxDepth, ']'),
       "recursion limit exceeded at line 2 column " + std::to_string(Document::kMaxDepth + 3), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Document document(c.text);
    ASSERT_TRUE(document.error().has_value());
    EXPECT_EQ(*document.error(), c.error);
    ASSERT_NE(document.root(), nullptr);
    EXPECT_TRUE(document.root()->truncated);
    EXPECT_EQ(document.root()->items.size(), c.items);
    EXPECT_EQ(document.root()->items[1]->text, "1");
  }
}

TEST(YamlDocumentTest, OnlyTheFirstDocumentIsRead) {
  struct Case {
    const char* text;
    bool more;
  };
  const Case cases[] = {
      {"a: 1\n", false},
      {"--- a\n...\n", false},
      {"--- a\n--- b\n", true},
      {"a\n...\n: [\n", true},  // text that libyaml refuses after the first document
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Document document(c.text);
    EXPECT_FALSE(document.error().has_value());
    EXPECT_EQ(document.has_more_documents(), c.more);
    ASSERT_NE(document.root(), nullptr);
  }
}

}  // namespace
}  // namespace velmora::yaml
