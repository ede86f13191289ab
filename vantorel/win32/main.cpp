// Vantorel: the Windows load agent service. Started by the service control
// manager it runs as the service VantorelFrm; with -f it runs in the
// foreground of a console until Ctrl+C.
#include "vantorel/service/agent.hpp"
#include "vantorel/win32/platform.hpp"

#include <cstdio>
#include <cstring>
#include <windows.h>

using namespace vantorel;

namespace {

// Not const, because SERVICE_TABLE_ENTRYW takes a non-const wide string.
wchar_t SERVICE_NAME[] = L"VantorelFrm";

// A manual-reset event set by either control handler; service_main or foreground waits on it.
HANDLE stop_event;
SERVICE_STATUS_HANDLE status_handle;
SERVICE_STATUS status;

Platform windows_platform() {
    Platform p;
    p.processor_times = win32_processor_times;
    p.local_time_text = win32_local_time_text;
    p.directory = win32_executable_directory();
    p.eol = "\r\n";
    return p;
}

// Fills the shared status and sends it. Each pending state gets the next checkpoint, while running
// and stopped carry 0. Stop and shutdown are accepted only while running. report(SERVICE_STOPPED,
// 1) sends ERROR_SERVICE_SPECIFIC_ERROR with specific code 1.
void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
    static DWORD checkpoint = 1;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = exit_code;
    status.dwWaitHint = wait_hint;
    status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : checkpoint++;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void *, void *) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // Reports stop pending with a five-second hint before waking service_main, which then
        // stops the runner and reports stopped.
        report(SERVICE_STOP_PENDING, NO_ERROR, 5000);
        SetEvent(stop_event);
        return NO_ERROR;
    // Answered without a new report; the last status sent stands.
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, wchar_t **) {
    // This must come first, since every report needs status_handle.
    status_handle = RegisterServiceCtrlHandlerExW(SERVICE_NAME, control_handler, nullptr);
    if (!status_handle) return;
    report(SERVICE_START_PENDING, NO_ERROR, 5000);
    // The runner's destructor calls stop, and after a failed start that skips the agent's stop,
    // because started_ is still false.
    AgentRunner runner(windows_platform());
    try {
        runner.start();
    } catch (const StartError &e) {
        win32_report_error(std::string("Vantorel: ") + e.what());
        report(SERVICE_STOPPED, 1);
        return;
    }
    report(SERVICE_RUNNING);
    // Blocks until a stop or shutdown control sets the event.
    WaitForSingleObject(stop_event, INFINITE);
    runner.stop();
    report(SERVICE_STOPPED);
}

// Ctrl+C, Ctrl+Break and a closing console all land here. Returning TRUE marks the event as
// handled instead of letting the default handler end the process.
BOOL WINAPI console_handler(DWORD) {
    SetEvent(stop_event);
    return TRUE;
}

int foreground() {
    SetConsoleCtrlHandler(console_handler, TRUE);
    SetConsoleTitleW(L"TrvAgent Service");
    AgentRunner runner(windows_platform());
    try {
        runner.start();
    } catch (const StartError &e) {
        fprintf(stderr, "Vantorel: %s\n", e.what());
        return 71;
    }
    printf("Vantorel: agent on UDP port %u, log page on HTTP port %u\n", runner.agent().udp_port(),
           runner.agent().http_port());
    fflush(stdout);
    WaitForSingleObject(stop_event, INFINITE);
    runner.stop();
    printf("Vantorel: stopped\n");
    fflush(stdout);
    return 0;
}

int usage() {
    fprintf(stderr, "usage: vantorel [-f]\n"
                    "  without options it runs as the Windows service VantorelFrm, started by\n"
                    "  the service control manager; -f runs it in the foreground until Ctrl+C.\n"
                    "  It reads trvagent.ini and writes CPULoad.bin in its own directory.\n");
    return 64;
}

} // namespace

int main(int argc, char **argv) {
    // Created before either path, since the handlers of both set it; it starts unsignalled.
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Only a single "-f" or "/f" selects the console run.
    if (argc == 2 && (strcmp(argv[1], "-f") == 0 || strcmp(argv[1], "/f") == 0))
        return foreground();
    if (argc != 1) return usage();
    SERVICE_TABLE_ENTRYW table[] = {{SERVICE_NAME, service_main}, {nullptr, nullptr}};
    // Blocks while the service runs and returns nonzero once service_main has returned.
    if (StartServiceCtrlDispatcherW(table)) return 0;
    // This error is what a start from a console, not by the service control manager, produces, so
    // usage is shown.
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return usage();
    fprintf(stderr, "Vantorel: cannot reach the service control manager (error %lu)\n",
            GetLastError());
    return 71;
}
