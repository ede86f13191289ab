/*
 * Supplies the Windows side of Platform. Processor times come from NtQuerySystemInformation,
 * looked up in ntdll once, which fills a fixed buffer with one record per processor. Only the
 * first record's idle, kernel and user times are returned, as they are. The local time joins the
 * user's short date and time formats in UTF-8. The directory comes from the module file name,
 * retried with a growing buffer, and failed starts go to the event log.
 */
#include "vantorel/win32/platform.hpp"

#include <memory>
#include <vector>
#include <windows.h>

namespace vantorel {
namespace {

// The record of SystemProcessorPerformanceInformation, one per processor.
struct ProcessorPerformance {
    LARGE_INTEGER idle_time;
    LARGE_INTEGER kernel_time;
    LARGE_INTEGER user_time;
    LARGE_INTEGER reserved1[2];
    ULONG reserved2;
};

constexpr ULONG PROCESSOR_PERFORMANCE_CLASS = 8;
// Room for thousands of processors; the call refuses a buffer too small for all.
constexpr ULONG PERFORMANCE_BUFFER_LEN = 300000;

using QueryFunction = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);

QueryFunction query_function() {
    // The static is set up once, even across threads; if the lookup fails it stays null, and every
    // sample then returns false.
    static QueryFunction f = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<QueryFunction>(reinterpret_cast<void *>(
                           GetProcAddress(ntdll, "NtQuerySystemInformation")))
                     : nullptr;
    }();
    return f;
}

std::string to_utf8(const wchar_t *text) {
    // The first call asks for the length including the terminator; n <= 1 means an empty text or a
    // failure. For L"12:05", n is 6 and the result keeps 5 bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

} // namespace

bool win32_processor_times(ProcessorTimes &out) {
    // Only the timer calls this, one call at a time.
    static std::unique_ptr<unsigned char[]> buffer(new unsigned char[PERFORMANCE_BUFFER_LEN]);
    QueryFunction query = query_function();
    if (!query) return false;
    ULONG returned = 0;
    // A negative status means the call failed; fewer bytes than one record means there is no first
    // processor to read.
    if (query(PROCESSOR_PERFORMANCE_CLASS, buffer.get(), PERFORMANCE_BUFFER_LEN, &returned) < 0 ||
        returned < sizeof(ProcessorPerformance))
        return false;
    ProcessorPerformance first;
    // Copying the record out needs no alignment of the byte buffer, as reading through a cast
    // pointer would.
    memcpy(&first, buffer.get(), sizeof first);
    out.idle = first.idle_time.QuadPart;
    out.kernel = first.kernel_time.QuadPart;
    out.user = first.user_time.QuadPart;
    return true;
}

std::string win32_local_time_text() {
    wchar_t date[128] = L"", time[128] = L"";
    // A null time argument means the current local time.
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, date, 128);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, time, 128);
    return to_utf8(date) + " " + to_utf8(time);
}

std::filesystem::path win32_executable_directory() {
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        // GetModuleFileNameW returns the full buffer size when it cut the name, so n < size means
        // the name is complete. The sizes tried run 260, 520 and so on up to 33280, then an empty
        // path is returned.
        DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size())
            return std::filesystem::path(std::wstring(name.data(), n)).parent_path();
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

void win32_report_error(const std::string &text) {
    // The source is registered for each message and released after writing one error string under
    // the service's name.
    HANDLE source = RegisterEventSourceW(nullptr, L"VantorelFrm");
    if (!source) return;
    const char *strings[] = {text.c_str()};
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

} // namespace vantorel
