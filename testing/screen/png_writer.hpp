// PNG files of pictures, for looking at what a test saw. Uncompressed (stored deflate blocks):
// large but needs no library.
#pragma once

#include <string>

#include "bgrx_picture.hpp"

namespace velm::screen {

// Writes `picture` as an 8-bit RGB PNG at `path`. An error text naming the failed call.
std::string write_png(const std::string& path, BgrxView picture);

}  // namespace velm::screen
