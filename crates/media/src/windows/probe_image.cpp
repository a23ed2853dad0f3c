#include "windows/probe_image.hpp"

#include <vector>

#include "windows/platform_error.hpp"

namespace velm::media::windows_platform {
namespace {

struct Bgra {
  uint8_t b, g, r, a;
};

Bgra probe_pixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (y < height / 8) return {0x40, 0x30, 0x20, 0xFF};  // title bar
  if (x >= width / 4 && x < width / 2 && y >= height / 3 && y < 2 * height / 3) {
    return {0x20, 0x80, 0xE0, 0xFF};  // an orange block
  }
  return {0xF0, 0xEC, 0xE8, 0xFF};  // window background
}

}  // namespace

MediaResult<D3D11Texture2DRef> create_probe_texture(ID3D11Device& device, uint32_t width,
                                                    uint32_t height) {
  std::vector<Bgra> pixels(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x)
      pixels[size_t{y} * width + x] = probe_pixel(x, y, width, height);
  }
  D3D11_TEXTURE2D_DESC description{};
  description.Width = width;
  description.Height = height;
  description.MipLevels = 1;
  description.ArraySize = 1;
  description.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  description.SampleDesc.Count = 1;
  description.Usage = D3D11_USAGE_DEFAULT;
  description.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA data{};
  data.pSysMem = pixels.data();
  data.SysMemPitch = width * sizeof(Bgra);
  D3D11Texture2DRef texture;
  if (const HRESULT result = device.CreateTexture2D(&description, &data, texture.put());
      FAILED(result) || !texture) {
    return velm::unexpected(platform_error("creating a texture", "ID3D11Device::CreateTexture2D",
                                           FAILED(result) ? result : E_POINTER));
  }
  return texture;
}

}  // namespace velm::media::windows_platform
