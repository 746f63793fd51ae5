#include "brisel/updater/win/ui/png_bitmap.h"

#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include "base/logging.h"
#include "base/win/com_apartment_scope.h"

namespace updater::ui {
namespace {

using Microsoft::WRL::ComPtr;

// The pictures are embedded; a resource larger than this is not one of
// them.
constexpr size_t kMaxPngBytes = 4 * 1024 * 1024;

HRESULT Decode(std::span<const uint8_t> png, HBITMAP* bitmap) {
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr,
                                  CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (FAILED(hr))
    return hr;
  ComPtr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(&stream)))
    return hr;
  // The stream only reads the bytes.
  if (FAILED(hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()),
                                               static_cast<DWORD>(png.size()))))
    return hr;
  // The PNG decoder alone: nothing else is tried on the bytes.
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr,
                                         &decoder)) ||
      FAILED(hr = decoder->Initialize(stream.Get(),
                                      WICDecodeMetadataCacheOnDemand)))
    return hr;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, &frame)))
    return hr;
  UINT width = 0;
  UINT height = 0;
  if (FAILED(hr = frame->GetSize(&width, &height)))
    return hr;
  if (width < 1 || height < 1 || width > kMaxPngBitmapSide ||
      height > kMaxPngBitmapSide)
    return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(hr = factory->CreateFormatConverter(&converter)) ||
      FAILED(hr =
                 converter->Initialize(frame.Get(), GUID_WICPixelFormat24bppBGR,
                                       WICBitmapDitherTypeNone, nullptr, 0.0,
                                       WICBitmapPaletteTypeCustom)))
    return hr;

  BITMAPINFO info = {};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER),
                    static_cast<LONG>(width),
                    static_cast<LONG>(height),
                    1,
                    24,
                    BI_RGB};
  void* bits = nullptr;
  HBITMAP dib =
      ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib || !bits) {
    if (dib)
      ::DeleteObject(dib);
    return E_OUTOFMEMORY;
  }
  // Rows come top-down and the bitmap is bottom-up, as a bitmap resource
  // loads: one row at a time into its place.
  const UINT stride = (width * 3 + 3) & ~3u;
  for (UINT y = 0; y < height; ++y) {
    const WICRect row = {0, static_cast<INT>(y), static_cast<INT>(width), 1};
    hr =
        converter->CopyPixels(&row, stride, stride,
                              static_cast<BYTE*>(bits) +
                                  static_cast<size_t>(height - 1 - y) * stride);
    if (FAILED(hr)) {
      ::DeleteObject(dib);
      return hr;
    }
  }
  *bitmap = dib;
  return S_OK;
}

}  // namespace

HBITMAP DecodePngBitmap(std::span<const uint8_t> png) {
  if (png.empty() || png.size() > kMaxPngBytes)
    return nullptr;
  // The imaging factory is a COM object: the thread needs an apartment while
  // it decodes. A thread that has one keeps it (a multithreaded one answers
  // RPC_E_CHANGED_MODE and serves as well).
  base::win::ComApartmentScope apartment(
      base::win::ComApartmentScope::Apartment::kSingleThreaded);
  HBITMAP bitmap = nullptr;
  const HRESULT hr = Decode(png, &bitmap);
  if (FAILED(hr)) {
    LOG(ERROR) << "DecodePngBitmap failed: " << hr;
    return nullptr;
  }
  return bitmap;
}

HBITMAP LoadPngBitmap(HMODULE module, int id) {
  HRSRC resource =
      ::FindResourceW(module, MAKEINTRESOURCEW(id), kPngResourceType);
  HGLOBAL loaded = resource ? ::LoadResource(module, resource) : nullptr;
  const void* data = loaded ? ::LockResource(loaded) : nullptr;
  if (!data) {
    LOG(ERROR) << "LoadPngBitmap: no picture " << id;
    return nullptr;
  }
  return DecodePngBitmap(
      {static_cast<const uint8_t*>(data), ::SizeofResource(module, resource)});
}

}  // namespace updater::ui
