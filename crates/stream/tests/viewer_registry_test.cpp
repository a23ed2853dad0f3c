#include "velm/stream/viewer_registry.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "support/memory_session_connection.hpp"

namespace velm::stream {
namespace {

class ViewerRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<InputSender> make_sender() { return std::make_shared<InputSender>(pair_.first); }

  asio::io_context io_;
  core::testing::MemoryConnectionPair pair_ =
      core::testing::make_memory_connection_pair(io_.get_executor());
  const core::SessionId id_{0x00, 0x1f, 0xa0, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xab};
  const char* const text_ = "001fa0ff0102030405060708090a0bab";
};

TEST_F(ViewerRegistryTest, EntryReplacedUnderTheSameSessionSurvivesTheEndOfTheOlderOwner) {
  ViewerRegistry registry;
  auto older = make_sender();
  auto newer = make_sender();

  std::optional<ViewerRegistry::Entry> older_entry = registry.insert(id_, older);
  EXPECT_EQ(registry.find(text_), older);
  std::optional<ViewerRegistry::Entry> newer_entry = registry.insert(id_, newer);
  EXPECT_EQ(registry.find(text_), newer);

  older_entry.reset();  // the first viewer ends after the second started
  EXPECT_EQ(registry.find(text_), newer);
  newer_entry.reset();
  EXPECT_EQ(registry.find(text_), nullptr);
}

TEST_F(ViewerRegistryTest, LookupNeedsTheExactLowerCaseIdText) {
  ViewerRegistry registry;
  auto sender = make_sender();
  auto entry = registry.insert(id_, sender);
  EXPECT_EQ(registry.find(text_), sender);
  EXPECT_EQ(registry.find("001FA0FF0102030405060708090A0BAB"), nullptr);
  EXPECT_EQ(registry.find("001fa0ff0102030405060708090a0ba"), nullptr);
  EXPECT_EQ(registry.find(""), nullptr);
}

TEST_F(ViewerRegistryTest, ProcessRegistryIsOneAndTheSame) {
  auto sender = make_sender();
  {
    auto entry = viewer_registry().insert(id_, sender);
    EXPECT_EQ(viewer_registry().find(text_), sender);
  }
  EXPECT_EQ(viewer_registry().find(text_), nullptr);
}

}  // namespace
}  // namespace velm::stream
