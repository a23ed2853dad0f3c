// The Windows headers of this layer, and what the mingw-w64 10 headers lack of the API the
// layer uses: declared here from the documented API, or loaded from the system DLL at run
// time where the import library has no entry. Every file of the Windows layer includes this
// instead of the SDK headers themselves.
#pragma once

#include <windows.h>

// ID3D11Multithread is declared in d3d11_4.h, not d3d11_1.h.
#include <d3d11_4.h>
#include <dxgi1_2.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <oaidl.h>
// ICodecAPI and the CODECAPI_* GUIDs come from strmif.h (pulled in by mfapi.h) and
// codecapi.h; icodecapi.h would define CodecAPIEventData a second time.
#include <codecapi.h>
#include <strmif.h>
// CLSID_CMSH264DecoderMFT; its definition links from libwmcodecdspuuid.
#include <wmcodecdsp.h>

namespace velm::media::windows_platform {

// The attribute that restricts MFTEnum2 to the transforms of one adapter (an 8-byte LUID
// blob); the headers do not define it.
inline constexpr GUID kMftEnumAdapterLuid = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

// MFTEnum2 of mfplat.dll (Windows 10 and later); the headers do not declare it and the
// import library has no entry for it.
using MftEnum2Function = HRESULT(WINAPI*)(GUID category, UINT32 flags,
                                          const MFT_REGISTER_TYPE_INFO* input_type,
                                          const MFT_REGISTER_TYPE_INFO* output_type,
                                          IMFAttributes* attributes, IMFActivate*** activates,
                                          UINT32* count);

// MFTEnum2 when this system's mfplat.dll exports it, else null (enumeration then goes
// straight to MFTEnumEx). Looked up once per process; any thread.
MftEnum2Function load_mft_enum2();

// The restricted error information of the Windows Runtime (roerrorapi.h, absent here),
// declared with its documented IID and method order.
inline constexpr GUID kIidRestrictedErrorInfo = {
    0x82ba7092, 0x4c88, 0x427d, {0xa7, 0xbc, 0x16, 0xdd, 0x93, 0xfe, 0xb6, 0x7e}};

// A COM interface is released through IUnknown, never deleted, so it has no virtual
// destructor, like the SDK's own declarations.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct RestrictedErrorInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error,
                                                    BSTR* restricted_description,
                                                    BSTR* capability_sid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) = 0;
};
#pragma GCC diagnostic pop

// SetProcessDpiAwarenessContext of user32.dll (Windows 10 1703 and later). Loaded at run
// time so that the program still starts on a system without it; the awareness is then left
// as it is.
using SetProcessDpiAwarenessContextFunction = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT context);
SetProcessDpiAwarenessContextFunction load_set_process_dpi_awareness_context();

using GetRestrictedErrorInfoFunction = HRESULT(WINAPI*)(RestrictedErrorInfo** info);

// GetRestrictedErrorInfo of combase.dll, else null (only the ordinary error information is
// then read). Looked up once per process; any thread.
GetRestrictedErrorInfoFunction load_get_restricted_error_info();

}  // namespace velm::media::windows_platform
