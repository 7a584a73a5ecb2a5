// The part of the Windows API (kernel32 and the C runtime's aligned heap) that
// the plug-in calls, declared under the real names for non-Windows builds.
// Written from the public documentation; behaviour and test controls live in
// winsim/control.h.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#error "winsim replaces the Windows headers only on non-Windows builds"
#endif

#define WINAPI
#define STDMETHODCALLTYPE
#define CALLBACK

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t UINT;
typedef std::int32_t INT;
typedef int BOOL;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::int32_t HRESULT;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t INT_PTR;
typedef std::size_t SIZE_T;
typedef void* HWND;
typedef void* HMODULE;
typedef void* HMONITOR;

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT;

typedef struct _GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
} GUID;
typedef GUID IID;
#define REFGUID const GUID&
#define REFIID const IID&

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_HANDLE ((HRESULT)0x80070006L)

#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((std::uint32_t)(sev) << 31) | ((std::uint32_t)(fac) << 16) | ((std::uint32_t)(code))))

// Low byte: major version; next byte: minor version; high word: build.
DWORD WINAPI GetVersion(void);
void WINAPI Sleep(DWORD dwMilliseconds);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

void* _aligned_malloc(std::size_t size, std::size_t alignment);
void _aligned_free(void* memblock);

// ---------------------------------------------------------------------------
// COM's root interface, and __uuidof for the interfaces that winsim declares.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace winsim::detail {
template <class T>
struct InterfaceId;  // specialised by WINSIM_INTERFACE_ID for every declared interface
template <class T>
constexpr const IID& UuidOf() {
    return InterfaceId<T>::value;
}
}  // namespace winsim::detail

// Must be used at global scope.
#define WINSIM_INTERFACE_ID(type, iid)                        \
    template <>                                               \
    struct winsim::detail::InterfaceId<type> {                \
        static constexpr const IID& value = iid;              \
    };                                                        \
    template <>                                               \
    struct winsim::detail::InterfaceId<type*> {               \
        static constexpr const IID& value = iid;              \
    };                                                        \
    template <>                                               \
    struct winsim::detail::InterfaceId<const type> {          \
        static constexpr const IID& value = iid;              \
    }

// Like the compilers that offer it: __uuidof(Interface), __uuidof(pointer) or __uuidof(*pointer).
#define __uuidof(x) ::winsim::detail::UuidOf<__typeof__(x)>()

WINSIM_INTERFACE_ID(IUnknown, IID_IUnknown);
