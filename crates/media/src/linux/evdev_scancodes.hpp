// Keys on X: the server's keycodes are the kernel's evdev key codes plus 8 (the evdev rules
// that Xorg and Xvfb load). One table turns evdev codes into set-1 scan codes for the viewer
// and back for injection, so a key read on one side is the same key typed on the other.
#pragma once

#include <cstdint>
#include <optional>

#include "velm/media/input/key_map.hpp"

namespace velm::media::linux_platform {

// X keycode = evdev key code + 8.
inline constexpr uint32_t kXKeycodeOffset = 8;

// The set-1 scan code of an evdev key code, or nothing for a key without one (buttons,
// media keys, anything out of range).
std::optional<ScanCode> evdev_to_scancode(uint32_t evdev_code);

// The evdev key code of a set-1 scan code with its extended flag, or nothing for a code no
// key produces. Exactly inverts evdev_to_scancode.
std::optional<uint32_t> scancode_to_evdev(ScanCode scan);

// The same through X keycodes (8 .. 255); nothing outside that range or without a key.
std::optional<ScanCode> x_keycode_to_scancode(uint32_t x_keycode);
std::optional<uint32_t> scancode_to_x_keycode(ScanCode scan);

}  // namespace velm::media::linux_platform
