#include "windows_rules/encoder_transform_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::media::windows_rules {
namespace {

using List = EncoderTransformPick::List;

TEST(EncoderTransformChoice, AdapterListFirstThenTheVendorWordOnLowerCasedNames) {
  const std::vector<std::string> mixed = {"Intel® Quick Sync Video H.264 Encoder MFT",
                                          "NVIDIA H.264 Encoder MFT", "AMDh264Encoder"};
  struct Case {
    const char* what;
    size_t adapter_list_size;
    std::vector<std::string> names;
    uint32_t vendor_id;
    EncoderTransformPick expected;
  };
  const Case cases[] = {
      {"the adapter's own list wins over a vendor match", 2, mixed, 0x10DE, {List::Adapter, 0}},
      {"the adapter's own list needs no vendor", 1, {}, 0x1234, {List::Adapter, 0}},
      {"nvidia", 0, mixed, 0x10DE, {List::AllHardware, 1}},
      {"intel", 0, mixed, 0x8086, {List::AllHardware, 0}},
      {"amd", 0, mixed, 0x1002, {List::AllHardware, 2}},
      {"amd's second vendor id", 0, mixed, 0x1022, {List::AllHardware, 2}},
      {"a name in capitals matches", 0, {"Other", "NVIDIA NVENC"}, 0x10DE, {List::AllHardware, 1}},
      {"the word anywhere in the name",
       0,
       {"h264 encoder by InTeL"},
       0x8086,
       {List::AllHardware, 0}},
      {"the first match in enumeration order",
       0,
       {"AMD one", "AMD two"},
       0x1002,
       {List::AllHardware, 0}},
  };
  for (const auto& c : cases) {
    const auto pick = choose_encoder_transform(c.adapter_list_size, c.names, "GPU", c.vendor_id);
    ASSERT_TRUE(pick.has_value()) << c.what << ": " << pick.error().message();
    EXPECT_EQ(*pick, c.expected) << c.what;
  }
}

TEST(EncoderTransformChoice, WithoutAMatchTheErrorListsEveryName) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    uint32_t vendor_id;
    std::string expected;
  };
  const Case cases[] = {
      {"no word for the vendor",
       {"NVIDIA H.264 Encoder MFT", "Intel QSV"},
       0x1AF4,
       "not available: no hardware H.264 encoder on Virtual GPU "
       "(found: NVIDIA H.264 Encoder MFT, Intel QSV)"},
      {"a word that no name contains",
       {"NVIDIA H.264 Encoder MFT"},
       0x8086,
       "not available: no hardware H.264 encoder on Virtual GPU (found: NVIDIA H.264 Encoder MFT)"},
      {"nothing enumerated",
       {},
       0x10DE,
       "not available: no hardware H.264 encoder on Virtual GPU (found: )"},
      {"an unreadable name is listed empty",
       {"", "Other"},
       0x10DE,
       "not available: no hardware H.264 encoder on Virtual GPU (found: , Other)"},
  };
  for (const auto& c : cases) {
    const auto pick = choose_encoder_transform(0, c.names, "Virtual GPU", c.vendor_id);
    ASSERT_FALSE(pick.has_value()) << c.what;
    EXPECT_TRUE(pick.error().is<MediaErrorCases::Unavailable>()) << c.what;
    EXPECT_EQ(pick.error().message(), c.expected) << c.what;
  }
}

TEST(EncoderTransformChoice, VendorWords) {
  struct Case {
    uint32_t vendor_id;
    std::optional<std::string_view> word;
  };
  const Case cases[] = {
      {0x10DE, "nvidia"}, {0x8086, "intel"},      {0x1002, "amd"},
      {0x1022, "amd"},    {0x1414, std::nullopt},  // a software adapter's vendor
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encoder_vendor_word(c.vendor_id), c.word) << c.vendor_id;
}

}  // namespace
}  // namespace velm::media::windows_rules
