// The log target of the encoder core and its backends' choice.
#pragma once

#include <string_view>

namespace velm::media {

inline constexpr std::string_view kEncoderLogTarget = "velm_media::windows::mf";

}  // namespace velm::media
