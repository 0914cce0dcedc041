#include <windows.h>

#include <asio/error.hpp>
#include <string>

#include "platform/error_text.hpp"
#include "platform/wide_text_windows.hpp"

namespace mirvane {
namespace {

// The system's text for a Win32 or Winsock code, in the user's language, as
// UTF-8 without the trailing line end. Empty when the system has no text.
std::string systemText(DWORD code) {
    wchar_t text[1024];
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD size =
        ::FormatMessageW(flags, nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
    std::wstring_view message(text, size);
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.remove_suffix(1);
    return toUtf8(message);
}

}  // namespace

// message() of Asio's and the standard library's system categories is in the
// ANSI code page on Windows, so Win32 and Winsock codes take their text as
// UTF-16 and convert it. Other categories (the C runtime's errno, Asio's
// end-of-stream and resolver errors) describe errors in ASCII.
std::string errorText(const std::error_code& error) {
    const std::error_category& category = error.category();
    if (category != asio::system_category() && category != std::system_category())
        return error.message();
    std::string text = systemText(static_cast<DWORD>(error.value()));
    if (text.empty()) text = "Unknown error " + std::to_string(error.value());
    return text;
}

}  // namespace mirvane
