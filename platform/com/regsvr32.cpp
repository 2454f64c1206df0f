/*
 * Runs the registration program: the command line is split into words, the options and DLL name
 * are read from them, COM is initialized, and the DLL's DllRegisterServer or DllUnregisterServer
 * export is called. Each outcome maps to one RegSvr32Exit code, and unless /s was given a line
 * starting "RegSvr32: " goes to the trace.
 */
#include "platform/com/regsvr32.h"

#include "platform/com/com.h"
#include "platform/core/ascii_case.h"
#include "platform/core/trace.h"
#include "platform/win32/library.h"

namespace platform {

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    // A double quote only toggles quoting and is never kept, but it marks a word as begun, so `a
    // "" b` yields an empty middle word and `a"b c"d` yields the one word `ab cd`.
    bool quoted = false;
    bool inWord = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            // Runs of spaces outside quotes give no empty words, since inWord is already false
            // after the first; only spaces separate, so tabs stay inside a word.
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

DWORD RegSvr32Main(const std::string& commandLine) {
    const std::vector<std::string> words = SplitCommandLine(commandLine);
    bool unregister = false;
    bool silent = false;
    std::string dll;
    // Starts at 1 because words[0] is the program's own name. Options may come before or after the
    // name; a lone "/" or "-" is too short to be an option and counts as a name.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.size() >= 2 && (word[0] == '/' || word[0] == '-')) {
            const std::string option = word.substr(1);
            if (EqualsIgnoringAsciiCase(option, "u")) {
                unregister = true;
            } else if (EqualsIgnoringAsciiCase(option, "s")) {
                silent = true;
            } else {
                dll.clear();
                break;  // an option not offered: the usage is shown
            }
        } else if (dll.empty()) {
            // Only the first name is kept; later non-option words are ignored.
            dll = word;
        }
    }
    auto tell = [&](const std::string& message) {
        if (!silent) Trace::Current().Write("RegSvr32: " + message);
    };
    if (dll.empty()) {
        tell("usage: regsvr32 [/u] [/s] dllname");
        return kRegSvr32BadArguments;
    }
    // Returns before anything is loaded, so CoUninitialize runs only after a successful
    // initialization.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        tell("OleInitialize failed.");
        return kRegSvr32OleFailed;
    }
    const char* const entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    DWORD exitCode = kRegSvr32Ok;
    const HMODULE module = LoadLibraryA(dll.c_str());
    if (module == nullptr) {
        tell("LoadLibrary(\"" + dll + "\") failed - the specified module could not be found.");
        exitCode = kRegSvr32LoadFailed;
    } else {
        auto entry = reinterpret_cast<DllRegisterServerEntry>(GetProcAddress(module, entryName));
        if (entry == nullptr) {
            tell(dll + " was loaded, but the " + entryName + " entry point was not found.");
            exitCode = kRegSvr32NoEntry;
        } else if (const HRESULT hr = entry(); FAILED(hr)) {
            tell(std::string(entryName) + " in " + dll +
                 " failed. Return code was: " + HResultName(hr));
            exitCode = kRegSvr32EntryFailed;
        } else {
            tell(std::string(entryName) + " in " + dll + " succeeded.");
        }
        // The module is freed only after the entry point has returned, whatever it answered.
        FreeLibrary(module);
    }
    CoUninitialize();
    return exitCode;
}

}  // namespace platform
