/*
 * Moves the per-user ASIO settings between the registry under HKEY_CURRENT_USER and the shared
 * status block. Reads open the parent key and then the settings key read-only, so a missing key
 * loads nothing or only the defaults. Writes create both keys with full access. Each value is a
 * REG_DWORD read through ReadDword, which falls back to a default on any mismatch. The block is
 * filled only through LoadSettingsIntoBlock and read only through LoadedBlockSettings, so it is
 * never loaded twice and never saved before it was loaded.
 */
#include "asio/asio_settings.h"

#include <algorithm>
#include <cstring>

#include "platform/registry/win_registry.h"

namespace {

constexpr char kSampleRateValue[] = "SampleRate";
constexpr char kBufferSizeValue[] = "BufferSize";
constexpr char kBitsPerSampleValue[] = "BitsPerSample";
constexpr char kSupportedRatesValue[] = "SupportSampleRate";
constexpr char kSupportedBitsValue[] = "SupporBitsPerSample";  // spelled as installed
constexpr char kControlPanelFolderValue[] = "ASIOCPL";
// Size in bytes of the folder buffer, including the terminating zero.
constexpr DWORD kMaxPathChars = 260;

// Closes an open key when the scope ends.
class OpenKey {
  public:
    OpenKey() = default;
    ~OpenKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    // Hands the slot to a registry open or create call; the guard then owns whatever handle the
    // call stores there and closes it when it goes out of scope.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// Opens the settings key for reading, through its parent as the driver does: both must
// exist.
bool OpenSettingsKey(OpenKey& settings) {
    // Closed on return, after the settings key has been opened through it.
    OpenKey parent;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kAsioSettingsParentKey, 0, KEY_READ, parent.out()) !=
        ERROR_SUCCESS) {
        return false;
    }
    return RegOpenKeyExA(parent.get(), kAsioSettingsKeyName, 0, KEY_READ, settings.out()) ==
           ERROR_SUCCESS;
}

bool CreateSettingsKey(OpenKey& settings) {
    OpenKey parent;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kAsioSettingsParentKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, parent.out(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    return RegCreateKeyExA(parent.get(), kAsioSettingsKeyName, 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, settings.out(), nullptr) == ERROR_SUCCESS;
}

// A REG_DWORD of four bytes, or `fallback`.
ULONG ReadDword(HKEY key, const char* name, ULONG fallback) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    // A value of another type or size gives fallback, e.g. a REG_SZ "24" or a 2-byte REG_DWORD; a
    // value longer than four bytes makes the query itself fail with ERROR_MORE_DATA.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value)) {
        return fallback;
    }
    return value;
}

void WriteDword(HKEY key, const char* name, ULONG value) {
    // The write's status is ignored; the save functions report only whether the key could be
    // created.
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// Each of the four values falls back on its own, so one bad value does not discard the others.
BlockSettings ReadBlockSettings(HKEY key) {
    const BlockSettings& d = kDefaultBlockSettings;
    return BlockSettings{
        .bufferSize100us = ReadDword(key, kBufferSizeValue, d.bufferSize100us),
        .bitsPerSample = ReadDword(key, kBitsPerSampleValue, d.bitsPerSample),
        .supportedRateMask = ReadDword(key, kSupportedRatesValue, d.supportedRateMask),
        .supportedBitDepthMask = ReadDword(key, kSupportedBitsValue, d.supportedBitDepthMask),
    };
}

}  // namespace

std::optional<ULONG> LoadAsioSettings(AsioStatusBlock* block) {
    OpenKey key;
    if (!OpenSettingsKey(key)) return std::nullopt;
    // Read whether or not the block is valid or loaded, so a null or foreign block still yields
    // the stored rate.
    const ULONG sampleRateHz = ReadDword(key.get(), kSampleRateValue, kDefaultSampleRateHz);
    // Only the first loader fills the block; the driver announces, so a polling panel sees
    // `changed`.
    if (IsStatusBlockValid(block) && !LoadedBlockSettings(block)) {
        LoadSettingsIntoBlock(block, ReadBlockSettings(key.get()), /*announce=*/true);
    }
    return sampleRateHz;
}

bool SaveAsioSettings(const AsioStatusBlock* block, ULONG currentRateHz) {
    OpenKey key;
    if (!CreateSettingsKey(key)) return false;
    // Written on every save, even before the block holds any settings.
    WriteDword(key.get(), kSampleRateValue, currentRateHz);
    // With nothing loaded, only the rate is saved, so stored settings are never overwritten by an
    // empty block.
    if (const std::optional<BlockSettings> settings = LoadedBlockSettings(block)) {
        WriteDword(key.get(), kBufferSizeValue, settings->bufferSize100us);
        WriteDword(key.get(), kBitsPerSampleValue, settings->bitsPerSample);
        WriteDword(key.get(), kSupportedRatesValue, settings->supportedRateMask);
        WriteDword(key.get(), kSupportedBitsValue, settings->supportedBitDepthMask);
    }
    return true;
}

void LoadAsioSettingsForPanel(AsioStatusBlock* block) {
    // A block already loaded keeps whatever the user may have chosen since.
    if (!IsStatusBlockValid(block) || LoadedBlockSettings(block)) return;
    OpenKey key;
    const BlockSettings settings =
        OpenSettingsKey(key) ? ReadBlockSettings(key.get()) : kDefaultBlockSettings;
    LoadSettingsIntoBlock(block, settings, /*announce=*/false);
}

bool SaveAsioSettingsForPanel(const AsioStatusBlock* block) {
    // Checked before the key is created, so an unloaded block leaves the registry untouched.
    const std::optional<BlockSettings> settings = LoadedBlockSettings(block);
    if (!settings) return false;
    OpenKey key;
    if (!CreateSettingsKey(key)) return false;
    // Only the user's two choices are written; the rate and the supported masks are left for the
    // driver's save.
    WriteDword(key.get(), kBufferSizeValue, settings->bufferSize100us);
    WriteDword(key.get(), kBitsPerSampleValue, settings->bitsPerSample);
    return true;
}

std::optional<std::string> ReadControlPanelFolder() {
    OpenKey key;
    if (!OpenSettingsKey(key)) return std::nullopt;
    char folder[kMaxPathChars] = {};
    DWORD type = 0;
    // On success the query replaces size with the stored byte count; a value longer than 260 bytes
    // fails the query instead.
    DWORD size = sizeof(folder);
    if (RegQueryValueExA(key.get(), kControlPanelFolderValue, nullptr, &type,
                         reinterpret_cast<BYTE*>(folder), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    // A string stored without its terminator is refused, never read past its bytes.
    const void* end = std::memchr(folder, '\0', std::min<DWORD>(size, sizeof(folder)));
    if (end == nullptr) return std::nullopt;
    // The length runs up to the first zero, e.g. a 25-character folder stored with its terminator
    // gives 25 characters.
    return std::string(folder, static_cast<const char*>(end) - folder);
}
