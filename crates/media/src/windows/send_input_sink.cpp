#include "windows/send_input_sink.hpp"

#include <climits>
#include <vector>

#include "windows/win_compat.h"

namespace velm::media::windows_platform {
namespace {

// The records are laid out like INPUT's members, so each is copied field by field.
INPUT to_input(const SyntheticInput& record) {
  INPUT input{};
  switch (record.type) {
    case SyntheticInput::Type::Mouse:
      input.type = INPUT_MOUSE;
      input.mi.dx = record.mouse.dx;
      input.mi.dy = record.mouse.dy;
      // The wheel's signed delta travels in the same 32 bits read as unsigned.
      input.mi.mouseData = static_cast<DWORD>(record.mouse.mouse_data);
      input.mi.dwFlags = record.mouse.flags;
      return input;
    case SyntheticInput::Type::Keyboard:
      input.type = INPUT_KEYBOARD;
      input.ki.wVk = record.keyboard.virtual_key;
      input.ki.wScan = record.keyboard.scan;
      input.ki.dwFlags = record.keyboard.flags;
      return input;
  }
  return input;
}

class SendInputSink final : public InputSink {
 public:
  void send(std::span<const SyntheticInput> records) override {
    if (records.empty() || records.size() > INT_MAX) return;
    std::vector<INPUT> inputs;
    inputs.reserve(records.size());
    for (const SyntheticInput& record : records) inputs.push_back(to_input(record));
    // A secure desktop blocks injection; nothing can be done about it here.
    (void)SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }

  VirtualScreen virtual_screen() const override {
    return VirtualScreen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                         GetSystemMetrics(SM_CXVIRTUALSCREEN),
                         GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
};

}  // namespace

std::shared_ptr<InputSink> make_send_input_sink() { return std::make_shared<SendInputSink>(); }

}  // namespace velm::media::windows_platform
