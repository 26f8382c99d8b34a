// A stand-in for the programs Quorvel looks for or starts on Windows, copied
// under their names by the tests:
//   <any> wait                     run until killed (a game, a second Quorvel)
//   Steam.exe, arma3launcher.exe   otherwise record their arguments (one a
//                                  line, UTF-8) and working directory into
//                                  <name>.arguments beside themselves
//   <any> crash [folder]           crash with the program's crash handler on
//   <any> overflow [folder]        overflow the stack, with the handler on

#include <cstdio>
#include <string>
#include <vector>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <QString>

#include "platform/platform.h"

namespace {

std::wstring ownPath()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    return std::wstring(buffer.data(), length);
}

std::string utf8(const std::wstring &text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string result(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), result.data(), size, nullptr,
                        nullptr);
    return result;
}

// Written beside a temporary name first: the test never reads half a record.
int recordArguments(int count, wchar_t **arguments)
{
    std::string text;
    for (int i = 1; i < count; ++i)
        text += utf8(arguments[i]) + "\n";
    wchar_t directory[32768];
    const DWORD length = GetCurrentDirectoryW(32768, directory);
    text += "cwd=" + utf8(std::wstring(directory, length)) + "\n";

    std::wstring target = ownPath();
    target = target.substr(0, target.size() - 4) + L".arguments";
    const std::wstring temporary = target + L".part";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}

// Deeper than any thread's stack: 4 KiB a frame, a billion frames. Each frame
// is handed to the next call and read after it, so no call can reuse it.
__attribute__((noinline)) int overflow(volatile char *previous, int depth)
{
    volatile char frame[4096];
    frame[0] = previous ? char(previous[0] + 1) : 0;
    if (depth > (1 << 30))
        return frame[0];
    const int below = overflow(frame, depth + 1);
    return below + frame[4095];
}

} // namespace

int main()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    const std::wstring mode = count > 1 ? arguments[1] : L"";
    if (mode == L"wait") {
        Sleep(INFINITE);
        return 0;
    }
    const std::wstring self = ownPath();
    const std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
    if (_wcsicmp(name.c_str(), L"Steam.exe") == 0 ||
        _wcsicmp(name.c_str(), L"arma3launcher.exe") == 0)
        return recordArguments(count, arguments);

    const QString folder = count > 2 ? QString::fromWCharArray(arguments[2]) : QStringLiteral(".");
    if (mode == L"crash") {
        Platform::installCrashHandler(folder);
        std::fflush(stdout);
        *static_cast<volatile int *>(nullptr) = 1;
        return 0;
    }
    if (mode == L"overflow") {
        Platform::installCrashHandler(folder);
        return overflow(nullptr, 0);
    }
    std::fprintf(stderr, "usage: standin wait | crash [folder] | overflow [folder]\n");
    return 2;
}
