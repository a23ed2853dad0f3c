// One owning alias per COM interface of the Windows media layer, and the owners of the Win32
// handles it creates.
#pragma once

#include <memory>
#include <type_traits>

#include "windows/com_ref.hpp"
#include "windows/win_compat.h"

namespace velm::media::windows_platform {

// DXGI.
using DxgiFactory1Ref = ComRef<IDXGIFactory1>;
using DxgiFactory2Ref = ComRef<IDXGIFactory2>;
using DxgiAdapter1Ref = ComRef<IDXGIAdapter1>;
using DxgiOutputRef = ComRef<IDXGIOutput>;
using DxgiOutput1Ref = ComRef<IDXGIOutput1>;
using DxgiOutputDuplicationRef = ComRef<IDXGIOutputDuplication>;
using DxgiResourceRef = ComRef<IDXGIResource>;
using DxgiSwapChain1Ref = ComRef<IDXGISwapChain1>;

// Direct3D 11.
using D3D11DeviceRef = ComRef<ID3D11Device>;
using D3D11DeviceContextRef = ComRef<ID3D11DeviceContext>;
using D3D11MultithreadRef = ComRef<ID3D11Multithread>;
using D3D11Texture2DRef = ComRef<ID3D11Texture2D>;
using D3D11VideoDeviceRef = ComRef<ID3D11VideoDevice>;
using D3D11VideoContextRef = ComRef<ID3D11VideoContext>;
using D3D11VideoContext1Ref = ComRef<ID3D11VideoContext1>;
using D3D11VideoProcessorEnumeratorRef = ComRef<ID3D11VideoProcessorEnumerator>;
using D3D11VideoProcessorRef = ComRef<ID3D11VideoProcessor>;
using D3D11VideoProcessorInputViewRef = ComRef<ID3D11VideoProcessorInputView>;
using D3D11VideoProcessorOutputViewRef = ComRef<ID3D11VideoProcessorOutputView>;

// Media Foundation.
using MfAttributesRef = ComRef<IMFAttributes>;
using MfActivateRef = ComRef<IMFActivate>;
using MfTransformRef = ComRef<IMFTransform>;
using MfMediaTypeRef = ComRef<IMFMediaType>;
using MfMediaEventGeneratorRef = ComRef<IMFMediaEventGenerator>;
using MfMediaEventRef = ComRef<IMFMediaEvent>;
using MfSampleRef = ComRef<IMFSample>;
using MfMediaBufferRef = ComRef<IMFMediaBuffer>;
using MfDxgiBufferRef = ComRef<IMFDXGIBuffer>;
using MfDxgiDeviceManagerRef = ComRef<IMFDXGIDeviceManager>;
using MfShutdownRef = ComRef<IMFShutdown>;
using MfCollectionRef = ComRef<IMFCollection>;
using CodecApiRef = ComRef<ICodecAPI>;

// COM error information.
using ErrorInfoRef = ComRef<IErrorInfo>;
using RestrictedErrorInfoRef = ComRef<RestrictedErrorInfo>;

// Win32 handles: a handle type's pointee, for std::unique_ptr.
template <class Handle>
using HandlePointee = std::remove_pointer_t<Handle>;

// CreateIconIndirect's cursors are destroyed as icons.
struct CursorDestroy {
  void operator()(HCURSOR cursor) const { DestroyIcon(cursor); }
};
using CursorHandle = std::unique_ptr<HandlePointee<HCURSOR>, CursorDestroy>;

struct GdiObjectDelete {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
using BitmapHandle = std::unique_ptr<HandlePointee<HBITMAP>, GdiObjectDelete>;

// A string that CoTaskMemAlloc made (transform friendly names).
struct CoTaskMemRelease {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};
using CoTaskString = std::unique_ptr<wchar_t, CoTaskMemRelease>;

struct SysStringFree {
  void operator()(wchar_t* text) const { SysFreeString(text); }
};
using SysString = std::unique_ptr<wchar_t, SysStringFree>;

}  // namespace velm::media::windows_platform
